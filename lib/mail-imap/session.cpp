#include "mail-imap/session.h"

#include "base/text.h"

namespace kiv::imap {

namespace {

std::string value_text(const Value& v) {
  switch (v.kind) {
    case Value::Kind::atom:
      return v.text;
    case Value::Kind::string:
      return "\"" + v.text + "\"";
    case Value::Kind::nil:
      return "NIL";
    case Value::Kind::list: {
      std::string out = "(";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ' ';
        out += value_text(v.items[i]);
      }
      return out + ")";
    }
  }
  return {};
}

}  // namespace

ClientError refused_by_server(const Response& tagged) {
  std::string text;
  if (tagged.code) {
    text = "[" + tagged.code->name;
    for (const Value& arg : tagged.code->args) text += " " + value_text(arg);
    text += "]";
    if (!tagged.text.empty()) text += " ";
  }
  text += tagged.text;
  bool bad = text::equals_ignore_ascii_case(tagged.status, "BAD");
  return ClientError{bad ? ClientError::Kind::bad : ClientError::Kind::no, std::move(text), {}};
}

ImapSession::ImapSession(std::unique_ptr<platform::ByteStream> stream, ParserLimits limits,
                         std::string already_read)
    : stream_(std::move(stream)), parser_(limits) {
  if (!already_read.empty()) parser_.feed(already_read);
}

std::unexpected<ClientError> ImapSession::fail(ClientError error) {
  broken_ = error;
  return std::unexpected(std::move(error));
}

std::expected<Response, ClientError> ImapSession::read_response() {
  if (broken_) return std::unexpected(*broken_);
  char chunk[kReadChunk];
  while (true) {
    auto next = parser_.next();
    if (!next) return fail(ClientError::from_imap(next.error()));
    if (*next) return std::move(**next);
    auto got = stream_->read_some(chunk);
    if (!got) return fail(ClientError::from_io(got.error()));
    if (*got == 0) return fail(ClientError::lost());
    parser_.feed(std::string_view(chunk, *got));
  }
}

std::expected<void, ClientError> ImapSession::send(std::string_view bytes) {
  if (broken_) return std::unexpected(*broken_);
  auto sent = stream_->write_all(bytes);
  if (!sent) return fail(ClientError::from_io(sent.error()));
  return {};
}

std::expected<CommandResult, ClientError> ImapSession::finish(std::string_view tag,
                                                              std::vector<Response> untagged) {
  while (true) {
    auto response = read_response();
    if (!response) return std::unexpected(response.error());
    if (response->kind == ResponseKind::untagged) {
      untagged.push_back(std::move(*response));
      continue;
    }
    if (response->kind == ResponseKind::continuation || response->tag != tag) {
      return fail(ClientError{ClientError::Kind::parse, kUnexpectedResponse, {}});
    }
    if (!text::equals_ignore_ascii_case(response->status, "OK")) {
      return std::unexpected(refused_by_server(*response));
    }
    return CommandResult{std::move(untagged), std::move(*response)};
  }
}

std::expected<CommandResult, ClientError> ImapSession::run(const Command& command) {
  if (broken_) return std::unexpected(*broken_);
  std::vector<Response> untagged;
  for (size_t i = 0; i < command.chunks.size(); ++i) {
    if (i > 0) {
      // The server must ask for the literal before we send it.
      while (true) {
        auto response = read_response();
        if (!response) return std::unexpected(response.error());
        if (response->kind == ResponseKind::continuation) break;
        if (response->kind == ResponseKind::untagged) {
          untagged.push_back(std::move(*response));
          continue;
        }
        if (response->tag == command.tag) return std::unexpected(refused_by_server(*response));
        return fail(ClientError{ClientError::Kind::parse, kUnexpectedResponse, {}});
      }
    }
    if (auto sent = send(command.chunks[i]); !sent) return std::unexpected(sent.error());
  }
  return finish(command.tag, std::move(untagged));
}

}  // namespace kiv::imap
