// Throughput of parse_message_summary against GMime's own parse of the same
// bytes, over generated messages of mixed shapes from 10 KiB to 1 MiB.
//   mail-core-mime-bench [count=10000] [seed=1] [only=gmime|in-place|ours|none|digest|
//                                                  after-gmime|after-in-place|after-ours]
//   mail-core-mime-bench files < list-of-paths
// With "only", one parser runs (or none: generation alone), for counting
// instructions with `perf stat -e instructions:u` or callgrind on a busy
// machine; "after-..." generates all the messages first and then parses
// them, so that a sampling profiler sees the parser and not the generator
// (memory grows with the count). "digest" prints a SHA-256 of every field parse_message_summary
// gives for the messages: the same before and after a speed-up. "files"
// prints that digest for each message file named on standard input (one
// path a line), to hold the odd shapes of test fixtures to the same check.
#include <fmt/format.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/digest.h"
#include "mail-core/content/mime.h"

namespace {

// CPU time of this thread: the machine is shared, and wall time would
// measure the neighbours as well.
double cpu_seconds() {
  timespec ts{};
  // The clock counts only the calling thread, so work that a parser handed to another thread would
  // not appear in the figures.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Builds synthetic messages of eight shapes. One random engine supplies the shape, the ids in the
// headers, the words and the base64 symbols, so a message depends on the seed and on each draw
// made before it. Adding or removing a single draw changes the messages that follow, and with them
// the value of a "digest" run.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // `target` steers the size of the body only: headers, part headers and boundaries come on top,
  // and each shape divides it among its parts in its own way.
  std::string message(std::size_t target) {
    switch (rng_() % 8) {
      case 0:
        return plain(target);
      case 1:
        return alternative(target);
      case 2:
        return with_attachment(target);
      case 3:
        return related(target);
      case 4:
        return chinese(target);
      case 5:
        return html_only(target);
      case 6:
        return forwarded(target);
      default:
        return signed_message(target);
    }
  }

 private:
  // Returns a complete header block with its closing blank line, so callers append the body
  // directly. forwarded() also uses it for the headers of the inner message.
  std::string headers(const std::string& content_type, bool encoded = false) {
    std::string h = "Return-Path: <sender@example.com>\r\n";
    for (int i = 0; i < 6; ++i)
      h += fmt::format(
          "Received: from mx{0}.example.net (mx{0}.example.net [192.0.2.{0}]) by "
          "mail.example.com with ESMTPS id {1:x}; Mon, 3 Feb 2025 10:20:{0:02} +0000\r\n",
          i, rng_());
    // The encoded Subject holds two adjacent encoded words in different charsets, so each must be
    // decoded by its own charset and the space between them dropped.
    h += encoded ? "From: =?UTF-8?B?5byg5LiJ?= <zhang@example.cn>\r\nSubject: "
                   "=?GB2312?B?u+HS6c2o1qo=?= =?UTF-8?B?5Lya6K6u?=\r\n"
                 : "From: \"Sender Name\" <sender@example.com>\r\nSubject: Weekly status "
                   "update and notes\r\n";
    // "team: ...;" is an address group, so the To header is more than a flat list of mailboxes.
    h += "To: a@example.org, \"B Person\" <b@example.org>, team: c@example.org, d@example.org;\r\n"
         "Date: Mon, 3 Feb 2025 10:20:30 -0500\r\n";
    h += fmt::format("Message-ID: <{:x}@example.com>\r\nMIME-Version: 1.0\r\n", rng_());
    h += "Content-Type: " + content_type + "\r\n\r\n";
    return h;
  }

  // Returns at least `bytes` bytes, passing the mark by less than one word and its separator; the
  // 64 spare bytes reserved cover that. Zero gives an empty string.
  std::string words(std::size_t bytes, bool cjk = false) {
    static const char* kWords[] = {"the",      "meeting", "project", "budget", "review",
                                   "schedule", "please",  "confirm", "report", "attached",
                                   "thanks",   "regards", "update",  "team",   "tomorrow"};
    static const char* kCjk[] = {"会议", "项目", "预算", "请", "确认", "报告", "附件", "谢谢"};
    std::string out;
    out.reserve(bytes + 64);
    std::size_t line = 0;
    while (out.size() < bytes) {
      // The moduli must equal the lengths of the two arrays. The coin is tossed only when `cjk` is
      // set, so Chinese text takes two draws a word and other text one.
      const char* w = cjk && rng_() % 2 ? kCjk[rng_() % 8] : kWords[rng_() % 15];
      out += w;
      line += std::char_traits<char>::length(w) + 1;
      // `line` counts bytes, not characters. The longest word has 8 bytes, so a line at 70 can
      // grow to 79 with its separator counted, which is 78 bytes of text before the CRLF.
      if (line > 70) {
        out += "\r\n";
        line = 0;
      } else {
        out += ' ';
      }
    }
    return out;
  }

  // Whole paragraphs are added until `bytes` is reached, so the result runs over by up to a
  // paragraph and the closing tags. The entities, the bold tag and the style block give a
  // converter from HTML to text something to do.
  std::string html(std::size_t bytes) {
    std::string out = "<html><head><style>p{margin:0}</style></head><body>";
    while (out.size() < bytes) out += "<p>" + words(200) + " &amp; <b>more</b>&nbsp;text</p>\r\n";
    return out + "</body></html>";
  }

  // Well-formed base64 of `bytes` random symbols, in 76-column lines.
  std::string base64(std::size_t bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes + bytes / 76 * 2 + 8);
    // Base64 comes in groups of four symbols, so the count is rounded down: 10 gives 8. With fewer
    // than 4 the loop does not run and only the final CRLF is returned.
    const std::size_t symbols = bytes - bytes % 4;
    std::size_t col = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
      // The last quantum ends in "==" (one byte), so every length is valid.
      out += i + 2 >= symbols && symbols >= 4 ? '=' : kAlphabet[rng_() % 64];
      // A group ending in "==" carries 8 bits in 12, so the low four bits of its second symbol
      // must be zero, as they are in 'A'. With 8 symbols, index 4 is random, 5 becomes 'A', and 6
      // and 7 are '='.
      if (i + 3 == symbols && symbols >= 4) out.back() = 'A';  // no stray bits
      // 76 is a multiple of 4, so no group is split across lines.
      if (++col == 76) {
        out += "\r\n";
        col = 0;
      }
    }
    // Callers put the next boundary straight after this text, and a boundary must start a line.
    // When the symbols fill the last line exactly, this adds an empty line, which a decoder skips.
    return out + "\r\n";
  }

  std::string plain(std::size_t n) { return headers("text/plain; charset=utf-8") + words(n); }

  // A third of the size is plain text and two thirds HTML. The plain part is labelled
  // quoted-printable, but its words hold no '=', so there are no escapes to decode.
  std::string alternative(std::size_t n) {
    return headers("multipart/alternative; boundary=\"alt\"") +
           "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
           "quoted-printable\r\n\r\n" +
           words(n / 3) + "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
           html(n * 2 / 3) + "\r\n--alt--\r\n";
  }

  // The text stays at about 2000 bytes while the attachment takes the whole of `n`, counted in
  // encoded symbols: 1048576 symbols decode to 786430 bytes.
  std::string with_attachment(std::size_t n) {
    return headers("multipart/mixed; boundary=\"mix\"") +
           "--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + words(2000) +
           "\r\n--mix\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           base64(n) + "--mix--\r\n";
  }

  // The HTML and the three images get a quarter of the size each. The index keeps the file names
  // and Content-IDs distinct; the HTML itself does not refer to them.
  std::string related(std::size_t n) {
    std::string s = headers("multipart/related; boundary=\"rel\"; type=\"text/html\"") +
                    "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html(n / 4) +
                    "\r\n";
    for (int i = 0; i < 3; ++i)
      s += fmt::format(
               "--rel\r\nContent-Type: image/png; name=\"img{0}.png\"\r\nContent-ID: "
               "<img{0}@example.com>\r\nContent-Transfer-Encoding: base64\r\n\r\n",
               i) +
           base64(n / 4);
    return s + "--rel--\r\n";
  }

  // The one shape that asks for encoded headers; about half of its words are Chinese.
  std::string chinese(std::size_t n) {
    return headers("text/plain; charset=utf-8", true) + words(n, true);
  }

  std::string html_only(std::size_t n) { return headers("text/html; charset=utf-8") + html(n); }

  // A whole message inside a part, with its own headers and multipart body. The two boundaries
  // must differ, or the end of the inner multipart would be taken for a delimiter of the outer
  // one.
  std::string forwarded(std::size_t n) {
    return headers("multipart/mixed; boundary=\"fwd\"") +
           "--fwd\r\nContent-Type: text/plain\r\n\r\nForwarded.\r\n--fwd\r\nContent-Type: "
           "message/rfc822\r\n\r\n" +
           headers("multipart/mixed; boundary=\"inner\"") +
           "--inner\r\nContent-Type: text/plain\r\n\r\n" + words(n / 2) +
           "\r\n--inner\r\nContent-Type: application/zip; name=a.zip\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           base64(n / 2) + "--inner--\r\n\r\n--fwd--\r\n";
  }

  // The signature is fixed text, not computed from the body, so this shape exercises the structure
  // and not a verification.
  std::string signed_message(std::size_t n) {
    return headers("multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"sig\"") +
           "--sig\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + words(n) +
           "\r\n--sig\r\nContent-Type: application/pgp-signature; name=signature.asc\r\n\r\n"
           "-----BEGIN PGP SIGNATURE-----\r\n\r\niQEzBAEBCAAdFiEE\r\n-----END PGP "
           "SIGNATURE-----\r\n--sig--\r\n";
  }

  std::mt19937_64 rng_;
};

// Returns the CPU seconds for set-up, parse and release together. The memory stream takes its own
// copy of the buffer, so that copy is part of the figure; gmime_parse_in_place() avoids it.
double gmime_parse(const std::string& raw) {
  const double start = cpu_seconds();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  if (message == nullptr) std::abort();
  g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
  return cpu_seconds() - start;
}

// GMime at its cheapest: the caller's buffer read in place, leaf contents
// left as windows on it (what parse_message_summary builds on).
double gmime_parse_in_place(const std::string& raw) {
  const double start = cpu_seconds();
  // The array wraps the string's own memory without copying, hence the const_cast. `raw` must
  // outlive the stream and the message, and nothing may write to the array or resize it.
  GByteArray* buffer =
      g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(raw.data())), raw.size());
  GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(buffer);
  // The stream must not own the array: releasing it would then free memory that belongs to the
  // string.
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_persist_stream(parser, TRUE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  if (message == nullptr) std::abort();
  g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
  // FALSE frees only the array's header and leaves the bytes to `raw`. It comes last because the
  // stream refers to the array until it is released.
  g_byte_array_free(buffer, FALSE);
  return cpu_seconds() - start;
}

double our_parse(const std::string& raw) {
  const double start = cpu_seconds();
  const auto parsed = kiv::mail::parse_message_summary(raw);
  // A failed parse ends the program, as in the two GMime functions, so the totals hold successful
  // parses only.
  if (!parsed) std::abort();
  return cpu_seconds() - start;
}

// Feeds the fields in a fixed order; moving one changes the digest even when the parser's results
// are the same. A failed parse leaves a marker instead of aborting, so a message that starts or
// stops parsing also shows.
void add_to_digest(kiv::digest::Sha256Stream& digest, const std::string& raw) {
  const auto parsed = kiv::mail::parse_message_summary(raw);
  if (!parsed) {
    digest.update("unparsed;");
    return;
  }
  // The length prefix keeps neighbouring fields apart: "ab", "c" gives "2:ab1:c", while "a", "bc"
  // gives "1:a2:bc".
  auto field = [&](std::string_view value) {
    digest.update(fmt::format("{}:", value.size()));
    digest.update(value);
  };
  // The flag separates a missing value from an empty one: missing gives "1:0", empty gives
  // "1:10:".
  auto optional = [&](const std::optional<std::string>& value) {
    field(value ? "1" : "0");
    if (value) field(*value);
  };
  const kiv::mail::ParsedMessage& m = *parsed;
  for (const std::string* text : {&m.subject, &m.from_name, &m.from_addr, &m.to, &m.preview})
    field(*text);
  for (const auto* value : {&m.date, &m.message_id, &m.reply_to, &m.text, &m.html})
    optional(*value);
  // The count goes in first, so the end of the attachment list is fixed before the last field
  // follows.
  field(std::to_string(m.attachments.size()));
  for (const auto& a : m.attachments) {
    field(a.filename);
    field(a.mime);
    optional(a.cid);
    field(fmt::format("{} {}", a.size, a.dangerous));
    field(a.id);
  }
  field(m.text_from_html ? "html" : "text");
}

// Each file gets a digest of its own, so a difference points to one path. The first file that
// cannot be opened stops the run with 1, after the lines already printed for those before it.
int digest_files() {
  std::string path;
  while (std::getline(std::cin, path)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kiv::digest::Sha256Stream digest;
    add_to_digest(digest, raw);
    std::printf("%s  %s\n", kiv::digest::to_hex(digest.finish()).c_str(), path.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "files") return digest_files();
  const long count = argc > 1 ? std::atol(argv[1]) : 10000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1;
  const std::string only = argc > 3 ? argv[3] : "";
  // The two GMime functions call the library directly, so it must be initialised before the first
  // parse.
  kiv::mail::ensure_gmime_initialised();
  Generator gen(seed);
  // Sizes come from an engine of their own, so a change in how Generator draws leaves the sequence
  // of target sizes as it was.
  std::mt19937_64 sizes(seed * 7919u);
  // Sizes spread evenly on a log scale between 10 KiB and 1 MiB.
  std::uniform_real_distribution<double> exponent(std::log(10240.0), std::log(1048576.0));

  double gmime_s = 0, in_place_s = 0, ours_s = 0, bytes = 0;
  // Sizes and messages are drawn in the same order as in the main loop, so the same seed and count
  // give the same messages. The returned times are dropped, since the profiler does the measuring.
  if (only.starts_with("after-")) {
    std::vector<std::string> messages;
    for (long i = 0; i < count; ++i)
      messages.push_back(gen.message(static_cast<std::size_t>(std::exp(exponent(sizes)))));
    for (const std::string& raw : messages) {
      if (only == "after-gmime") gmime_parse(raw);
      if (only == "after-in-place") gmime_parse_in_place(raw);
      if (only == "after-ours") our_parse(raw);
    }
    return 0;
  }
  kiv::digest::Sha256Stream digest;
  for (long i = 0; i < count; ++i) {
    // With the log scale, half of the targets lie below about 101 KiB, the geometric middle of the
    // range, though their mean is near 219 KiB.
    const std::string raw = gen.message(static_cast<std::size_t>(std::exp(exponent(sizes))));
    // Counts the bytes really generated, not the target, so the MiB/s figures rest on what was
    // parsed.
    bytes += static_cast<double>(raw.size());
    if (only == "digest") {
      add_to_digest(digest, raw);
      continue;
    }
    // "none" has no branch here: it matches none of the names, so messages are generated and
    // dropped. Subtracting such a run from another leaves the parser's share of the instructions.
    if (!only.empty()) {
      if (only == "gmime") gmime_s += gmime_parse(raw);
      if (only == "in-place") in_place_s += gmime_parse_in_place(raw);
      if (only == "ours") ours_s += our_parse(raw);
      continue;
    }
    // Alternate which parser sees the bytes first, so caches favour neither.
    if (i % 2 == 0) {
      gmime_s += gmime_parse(raw);
      in_place_s += gmime_parse_in_place(raw);
      ours_s += our_parse(raw);
    } else {
      // The reverse of the even order: GMime's plain parse and ours swap first and last place, and
      // the in-place parse stays in the middle.
      ours_s += our_parse(raw);
      in_place_s += gmime_parse_in_place(raw);
      gmime_s += gmime_parse(raw);
    }
  }
  if (only == "digest") {
    std::printf("%s\n", kiv::digest::to_hex(digest.finish()).c_str());
    return 0;
  }
  // A run of one parser prints nothing; its figures come from the outside tool.
  if (!only.empty()) return 0;
  const double mb = bytes / (1024.0 * 1024.0);
  std::printf("messages: %ld, total %.1f MiB (mean %.1f KiB), thread CPU time\n", count, mb,
              bytes / 1024.0 / static_cast<double>(count));
  std::printf("GMime parse:            %8.1f messages/s  %8.1f MiB/s  (%.2f s)\n",
              static_cast<double>(count) / gmime_s, mb / gmime_s, gmime_s);
  std::printf("GMime parse in place:   %8.1f messages/s  %8.1f MiB/s  (%.2f s)\n",
              static_cast<double>(count) / in_place_s, mb / in_place_s, in_place_s);
  std::printf("parse_message_summary:  %8.1f messages/s  %8.1f MiB/s  (%.2f s)\n",
              static_cast<double>(count) / ours_s, mb / ours_s, ours_s);
  // Extra CPU time relative to GMime: 1.2 s against 1.0 s prints +20.0%, and a negative figure
  // means parse_message_summary was faster.
  std::printf("over GMime parse:       %+.1f%%\n", (ours_s / gmime_s - 1.0) * 100.0);
  std::printf("over GMime in place:    %+.1f%%\n", (ours_s / in_place_s - 1.0) * 100.0);
  return 0;
}
