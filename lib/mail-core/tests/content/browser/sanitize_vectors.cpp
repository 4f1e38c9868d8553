// Writes every XSS vector (the shared payload set and our own table) with its
// sanitised forms as one JSON document on stdout, for the browser test:
// "display" is the reader's HTML with remote images blocked, "draft" the
// output of block_remote_images.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "../xss_vectors.h"
#include "base/json.h"
#include "mail-core/content/sanitize.h"

namespace {

kiv::json::Value entry(std::string title, std::string source, const std::string& payload) {
  return {{"title", std::move(title)},
          {"source", std::move(source)},
          {"payload", payload},
          {"display", kiv::mail::sanitize_html(payload, false).html},
          {"draft", kiv::mail::block_remote_images(payload)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <payloads.json>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto shared = kiv::json::parse_strict(text);
  if (!in || !shared || !shared->is_array()) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  kiv::json::Value vectors = kiv::json::Value::array();
  for (const auto& item : *shared) {
    std::string title = item.value("title", "shared payload " + std::to_string(vectors.size()));
    vectors.push_back(entry(title, "shared", item.at("payload").get<std::string>()));
  }
  for (const auto& v : kiv::mail::testing::kOwnXssVectors) {
    vectors.push_back(entry(v.name, "own", v.html));
  }
  std::cout << kiv::json::write_ordered(vectors) << "\n";
  return 0;
}
