#include "kiv-core-tools/meta_schemas.h"

#include <vector>

namespace kiv::tools::schema_detail {

std::span<const MetaSchema> meta_schemas() {
  // The embedded texts are fixed at build time and the tests parse them, so
  // a parse failure here cannot happen in a built program.
  static const std::vector<json::Value> documents = [] {
    std::vector<json::Value> docs;
    for (const auto text : meta_schema_texts()) docs.push_back(json::Value::parse(text));
    return docs;
  }();
  static const std::vector<MetaSchema> schemas = [] {
    std::vector<MetaSchema> out;
    for (const auto& doc : documents) {
      out.push_back(MetaSchema{doc.at("$id").get_ref<const std::string&>(), &doc});
    }
    return out;
  }();
  return schemas;
}

}  // namespace kiv::tools::schema_detail
