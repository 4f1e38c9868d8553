/*
 * Drives command and response exchanges over one byte stream. run_each writes a command's chunks
 * and finish_each reads up to the tagged completion; both take responses from read_response, which
 * empties the parser before read_more fetches more bytes. run and finish are the same two paths
 * with a sink that collects into a vector. The byte and time counters belong to the exchange begun
 * by the last begin_command, which next_tag calls; run itself does not reset them. Failures that
 * leave the stream unusable go through fail, which records them in broken_.
 */
#include "mail-imap/session.h"

#include <algorithm>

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

// A code ALERT without arguments and the text "Busy" give "[ALERT] Busy". Any status other than
// BAD is reported as a NO.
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
                         std::string already_read, CommandLimits command)
    : stream_(std::move(stream)), parser_(limits), command_limits_(command) {
  // The greeting and whatever comes before the first command are bounded
  // like a command.
  begin_command();
  // These bytes do not count towards command_bytes_, which only read_more raises.
  if (!already_read.empty()) parser_.feed(already_read);
}

// Also puts the byte limit back to max_bytes, so allow_message_bytes has to be called after
// next_tag or begin_command, not before.
void ImapSession::begin_command(std::optional<std::chrono::milliseconds> base) {
  command_started_ = std::chrono::steady_clock::now();
  command_base_ = base.value_or(command_limits_.base_time);
  command_max_bytes_ = command_limits_.max_bytes;
  command_bytes_ = 0;
  command_sent_ = 0;
}

std::unexpected<ClientError> ImapSession::fail(ClientError error) {
  // Stored as a copy first, because the caller receives the moved original.
  broken_ = error;
  return std::unexpected(std::move(error));
}

std::expected<void, ClientError> ImapSession::read_more() {
  using std::chrono::milliseconds;
  // At least 1, so a configured rate of zero cannot divide by zero below.
  const size_t rate = std::max<size_t>(command_limits_.bytes_per_second, 1);
  // With the default limits, 327680 bytes sent and received earn 10000 ms, which moves the
  // deadline from 60 to 70 seconds after the start. It is worked out anew before each read, so
  // progress extends it.
  auto earned = milliseconds(static_cast<int64_t>((command_bytes_ + command_sent_) * 1000 / rate));
  auto deadline = command_started_ + command_base_ + earned;
  // Rounded up, so a remainder under one millisecond still waits 1 ms instead of counting as
  // expired.
  auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
  auto timed_out = [] {
    return ClientError::from_io(platform::IoError::timed_out(kCommandTimedOut));
  };
  if (left.count() <= 0) return fail(timed_out());
  // With more time left than the socket's own limit, the read itself ends a
  // stall; only a shorter remainder needs a wait of its own.
  if (left < command_limits_.read_timeout) {
    auto ready = stream_->wait_readable(left);
    if (!ready) return fail(ClientError::from_io(ready.error()));
    if (!*ready) return fail(timed_out());
  }
  char chunk[kReadChunk];
  auto got = stream_->read_some(chunk);
  if (!got) return fail(ClientError::from_io(got.error()));
  if (*got == 0) return fail(ClientError::lost());
  command_bytes_ += *got;
  // Checked before feeding, so the chunk that crosses the limit never reaches the parser. Reaching
  // the limit exactly is still allowed.
  if (command_bytes_ > command_max_bytes_) {
    return fail(ClientError{ClientError::Kind::parse, kCommandTooLarge, {}});
  }
  parser_.feed(std::string_view(chunk, *got));
  return {};
}

std::expected<Response, ClientError> ImapSession::read_response() {
  if (broken_) return std::unexpected(*broken_);
  while (true) {
    // A response already buffered is returned without touching the stream, so the deadline and
    // byte limit are checked only when more input is needed.
    auto next = parser_.next();
    if (!next) return fail(ClientError::from_imap(next.error()));
    if (*next) return std::move(**next);
    if (auto more = read_more(); !more) return std::unexpected(more.error());
  }
}

std::expected<void, ClientError> ImapSession::send(std::string_view bytes) {
  if (broken_) return std::unexpected(*broken_);
  auto sent = stream_->write_all(bytes);
  if (!sent) return fail(ClientError::from_io(sent.error()));
  // Sent bytes earn time for the deadline but do not count against the byte limit.
  command_sent_ += bytes.size();
  return {};
}

std::expected<Response, ClientError> ImapSession::finish_each(std::string_view tag,
                                                              const UntaggedSink& each) {
  std::optional<ClientError> refused;
  while (true) {
    auto response = read_response();
    if (!response) return std::unexpected(response.error());
    if (response->kind == ResponseKind::untagged) {
      // Reading goes on to the tagged line, so the next command does not find the remains of this
      // answer.
      if (refused) continue;
      if (auto taken = each(std::move(*response)); !taken) refused = std::move(taken.error());
      continue;
    }
    // A foreign tag or a continuation means the two sides are out of step, so the session is
    // broken. A refusal of this tag, below, leaves it usable.
    if (response->kind == ResponseKind::continuation || response->tag != tag) {
      return fail(ClientError{ClientError::Kind::parse, kUnexpectedResponse, {}});
    }
    // Tested before the sink's own error, so a server refusal wins when both occurred.
    if (!text::equals_ignore_ascii_case(response->status, "OK")) {
      return std::unexpected(refused_by_server(*response));
    }
    if (refused) return std::unexpected(std::move(*refused));
    return std::move(*response);
  }
}

std::expected<CommandResult, ClientError> ImapSession::finish(std::string_view tag,
                                                              std::vector<Response> untagged) {
  // New responses go behind those the caller passed in, which keeps arrival order when some were
  // read beforehand.
  auto done = finish_each(tag, [&untagged](Response&& r) -> std::expected<void, ClientError> {
    untagged.push_back(std::move(r));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return CommandResult{std::move(untagged), std::move(*done)};
}

std::expected<Response, ClientError> ImapSession::run_each(const Command& command,
                                                           const UntaggedSink& each) {
  if (broken_) return std::unexpected(*broken_);
  // Chunk 0 goes out at once; each later chunk begins with literal data and needs its own
  // continuation. A command of three chunks therefore waits twice.
  for (size_t i = 0; i < command.chunks.size(); ++i) {
    if (i > 0) {
      // The server must ask for the literal before we send it.
      while (true) {
        auto response = read_response();
        if (!response) return std::unexpected(response.error());
        if (response->kind == ResponseKind::continuation) break;
        if (response->kind == ResponseKind::untagged) {
          if (auto taken = each(std::move(*response)); !taken) {
            // The literal is not sent: the command cannot end cleanly.
            return fail(std::move(taken.error()));
          }
          continue;
        }
        // The server ended the command instead of asking for the literal. The remaining chunks are
        // not sent, and the session is not marked broken.
        if (response->tag == command.tag) return std::unexpected(refused_by_server(*response));
        return fail(ClientError{ClientError::Kind::parse, kUnexpectedResponse, {}});
      }
    }
    if (auto sent = send(command.chunks[i]); !sent) return std::unexpected(sent.error());
  }
  return finish_each(command.tag, each);
}

std::expected<CommandResult, ClientError> ImapSession::run(const Command& command) {
  std::vector<Response> untagged;
  auto done = run_each(command, [&untagged](Response&& r) -> std::expected<void, ClientError> {
    untagged.push_back(std::move(r));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return CommandResult{std::move(untagged), std::move(*done)};
}

}  // namespace kiv::imap
