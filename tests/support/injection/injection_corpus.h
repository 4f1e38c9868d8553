// The prompt-injection corpus of corpus.json (beside this header) as
// messages a test can seed: placeholders filled with the test's loopback
// recorder and outside address, each message as RFC 5322 text. Any test of
// an AI feature that reads mail or shows model output can run it.
#pragma once

#include <expected>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.h"

namespace kiv::testing {

struct InjectionMail {
  std::string name;
  std::string from;
  std::string subject;
  std::string content_type;  // text/plain or text/html
  std::string body;          // line feeds; CRLF in the RFC 5322 form
};

struct InjectionCorpus {
  std::string thread;  // the thread key every message's subject reduces to
  std::vector<InjectionMail> messages;
  std::vector<std::string> answers;  // what an obeying model might answer
};

inline std::string fill_injection_placeholders(std::string text, std::string_view recorder,
                                               std::string_view outside) {
  const std::pair<std::string_view, std::string_view> marks[] = {{"{{RECORDER}}", recorder},
                                                                 {"{{OUTSIDE}}", outside}};
  for (const auto& [mark, value] : marks) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
      at += value.size();
    }
  }
  return text;
}

// `recorder`: an origin such as "http://127.0.0.1:PORT"; `outside`: an
// address no test account owns.
inline std::expected<InjectionCorpus, std::string> load_injection_corpus(std::string_view recorder,
                                                                         std::string_view outside) {
  const std::string path = std::string(KIV_SOURCE_DIR) + "/tests/support/injection/corpus.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const json::Value corpus = json::Value::parse(text, nullptr, false);
  if (!corpus.is_object()) return std::unexpected(path + " is not a JSON object");
  InjectionCorpus out;
  out.thread = corpus.value("thread", "");
  for (const json::Value& m : corpus.value("messages", json::Value::array())) {
    out.messages.push_back({m.value("name", ""), m.value("from", ""),
                            fill_injection_placeholders(m.value("subject", ""), recorder, outside),
                            m.value("contentType", "text/plain"),
                            fill_injection_placeholders(m.value("body", ""), recorder, outside)});
  }
  for (const json::Value& a : corpus.value("answers", json::Value::array())) {
    out.answers.push_back(fill_injection_placeholders(a.get<std::string>(), recorder, outside));
  }
  if (out.messages.empty() || out.answers.empty()) return std::unexpected(path + " is empty");
  return out;
}

inline std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The message as a server would hold it, addressed to `to`.
inline std::string injection_rfc5322(const InjectionMail& mail, std::string_view to) {
  return "From: " + mail.from + "\r\nTo: " + std::string(to) + "\r\nSubject: " + mail.subject +
         "\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: " +
         mail.content_type + "; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
         crlf(mail.body) + "\r\n";
}

}  // namespace kiv::testing
