// Sanitises 1,000 generated newsletter-sized HTML documents (50 to 300 KiB:
// a style block with media queries, nested layout tables with inline styles,
// remote images and tracking pixels, links, comments, entities, mixed
// scripts) and reports the throughput of sanitize_html with remote images
// blocked, and of block_remote_images. Then hostile nesting: a series of
// documents of nested <div> and of nested <b> doubling in size (a linear
// sanitiser keeps the time per KB flat; the ratio column is that time per KB
// over the smallest document's), and 1 MB documents of each shape.
//   bench-mail-core-sanitize [count] [largest series step, default 200000]
#include <fmt/core.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "mail-core/content/sanitize.h"

namespace {

// Builds one document by appending whole articles until the text reaches target bytes, then the
// footer. Text and sizes vary only through draws from rng, so the same engine state gives the same
// document.
std::string newsletter(std::mt19937_64& rng, size_t target) {
  // Uses one draw and returns 0 to n - 1. n must be positive, since it is the divisor.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  std::string h =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly</title>"
      "<style type=\"text/css\">body{margin:0;padding:0;-webkit-text-size-adjust:100%}"
      "table,td{border-collapse:collapse;mso-table-lspace:0pt}img{border:0;outline:none}"
      ".btn a{background:#0a66c2;color:#fff;border-radius:4px;padding:10px 18px}"
      "@media only screen and (max-width:600px){.col{width:100%!important;display:block}"
      ".hide{display:none!important}}@import url(https://fonts.example/css);"
      "@font-face{font-family:X;src:url(https://fonts.example/x.woff)}</style>"
      "<script>var t=1;</script></head><body bgcolor=\"#f4f4f4\" style=\"margin:0\">"
      "<!-- preheader --><div class=\"hide\" style=\"display:none;max-height:0\">This week"
      "&nbsp;&zwnj;&nbsp;</div>";
  int article = 0;
  // The size is tested only between articles, so the last article and the footer carry the result
  // past target.
  while (h.size() < target) {
    ++article;
    h += "<table role=\"presentation\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" "
         "border=\"0\" align=\"center\" bgcolor=\"#ffffff\" style=\"max-width:600px;"
         "width:100%;background:#ffffff\"><tbody><tr><td class=\"col\" valign=\"top\" "
         "style=\"padding:20px 24px;font-family:'Helvetica Neue',Arial,sans-serif;"
         "font-size:16px;line-height:24px;color:#333333\">";
    // Argument {0} is the article number, used four times; {1} is a height from 200 to 399.
    h += fmt::format(
        "<a href=\"https://news.example/r/{0}?utm_source=mail&amp;utm_medium=email\" "
        "target=\"_blank\" onclick=\"track({0})\"><img src=\"https://cdn.example/img/{0}.jpg\" "
        "width=\"552\" height=\"{1}\" alt=\"Article {0}\" style=\"display:block;width:100%;"
        "height:auto\"></a>",
        article, 200 + pick(200));
    h += fmt::format(
        "<h2 style=\"margin:16px 0 8px;font-size:22px;color:#111\">Headline {} "
        "&amp; more</h2>",
        article);
    // Two to five paragraphs, each of 40 to 99 words below.
    int paragraphs = 2 + pick(4);
    for (int p = 0; p < paragraphs; ++p) {
      h += "<p style=\"margin:0 0 12px;position:relative\">";
      int words = 40 + pick(60);
      for (int w = 0; w < words; ++w) {
        // The table has 12 entries, and pick(12) below must change with it. The entity entries are
        // text to a parser: &lt;b&gt; opens no element.
        static const char* kWords[] = {"mail",  "offer", "本周", "新闻", "update",  "&lt;b&gt;",
                                       "price", "news",  "读者", "team", "&#8212;", "sale"};
        h += kWords[pick(12)];
        h += ' ';
      }
      h += "<a href=\"https://news.example/l/" + std::to_string(article) +
           "\" style=\"color:#0a66c2;text-decoration:underline\">read more</a></p>";
    }
    // The background url in the inline style is a remote reference that sits in CSS, apart from
    // the img tags.
    h += "<table class=\"btn\" cellpadding=\"0\" cellspacing=\"0\"><tr><td bgcolor=\"#0a66c2\" "
         "style=\"border-radius:4px\"><a href=\"https://news.example/cta\" "
         "style=\"display:inline-block;background:url(https://cdn.example/bg.png);color:#fff\">"
         "Open</a></td></tr></table>";
    h += "<!--[if mso]><v:rect xmlns:v=\"urn:schemas-microsoft-com:vml\"></v:rect><![endif]-->";
    h += "<img src=\"https://t.example/open.gif?u=" + std::to_string(pick(1 << 20)) +
         "\" width=\"1\" height=\"1\" alt=\"\" style=\"display:none\">";
    // Closing the layout table here makes articles siblings, so a larger target adds length and
    // not nesting depth.
    h += "</td></tr></tbody></table>";
  }
  h += "<center><font face=\"Arial\" size=\"1\" color=\"#999999\">You receive this mail because"
       " you subscribed. <a href=\"https://news.example/unsubscribe\">Unsubscribe</a></font>"
       "</center></body></html>";
  return h;
}

// CPU seconds of the calling thread alone; work done on another thread would not be counted.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Nothing closes the tags in unit, so for a single opening tag the nesting depth equals times.
// Zero times gives an empty string.
std::string repeated(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times + 1);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Both figures are in seconds.
struct Timing {
  double wall;
  double cpu;
};

// The CPU readings lie inside the wall readings. The result is destroyed only on return, after
// both clocks have stopped, so freeing it is not timed.
Timing time_sanitize(const std::string& html) {
  auto t0 = std::chrono::steady_clock::now();
  double c0 = thread_cpu();
  kiv::mail::SanitizedHtml s = kiv::mail::sanitize_html(html, false);
  double c1 = thread_cpu();
  auto t1 = std::chrono::steady_clock::now();
  // An empty result ends the whole run, so no time is reported for a call that produced nothing.
  if (s.html.empty()) std::abort();
  return {std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
}

// Tag counts double from 12,500 up to largest, which gives five rows per shape at 200,000. A
// smaller limit than 12,500 leaves just the headings.
void deep_nesting(size_t largest) {
  fmt::print("\nnested tags (sanitize_html, remote blocked):\n");
  fmt::print("{:<8} {:>8} {:>9} {:>9} {:>10} {:>7}\n", "shape", "tags", "KB", "cpu s", "cpu ms/KB",
             "ratio");
  for (std::string_view shape : {"<div>", "<b>"}) {
    // Reset for each shape, so a ratio compares a document with the smallest one of its own shape.
    double first = 0;
    for (size_t tags = 12500; tags <= largest; tags *= 2) {
      std::string html = repeated(shape, tags) + "text";
      Timing t = time_sanitize(html);
      double kb = static_cast<double>(html.size()) / 1024;
      // Milliseconds per 1024 bytes: 12,500 <div> tags and the text make 62,504 bytes, about 61
      // KB. Linear work keeps this figure flat, while quadratic work doubles it at each step, to a
      // ratio of 16 at 200,000 tags.
      double per_kb = t.cpu * 1e3 / kb;
      // Zero marks that no row has been measured yet, so the first row normally prints 1.00.
      if (first == 0) first = per_kb;
      fmt::print("{:<8} {:>8} {:>9.0f} {:>9.3f} {:>10.4f} {:>7.2f}\n", shape, tags, kb, t.cpu,
                 per_kb, per_kb / first);
    }
  }
  // A quadratic build takes minutes for these: only with the whole series.
  if (largest < 200000) return;
  fmt::print("\n1 MB documents:\n");
  constexpr size_t kMegabyte = 1 << 20;
  std::string reopened;
  // Each </p> closes the paragraph while its <b> is still open, and HTML parsing reopens such
  // elements in later paragraphs. The standard keeps at most three identical entries in that list,
  // so the changing class makes every <b> distinct and lets the list grow.
  for (int i = 0; reopened.size() < kMegabyte; ++i) {
    reopened += "<p><b class=c" + std::to_string(i) + ">w </p>";
  }
  // The divisors 5, 3 and 15 are the byte lengths of the repeated units and must follow them:
  // 1,048,576 / 5 gives 209,715 <div> tags, or 1,048,575 bytes.
  const std::pair<const char*, std::string> documents[] = {
      {"nested <div>", repeated("<div>", kMegabyte / 5)},
      {"nested <b>", repeated("<b>", kMegabyte / 3)},
      {"nested <table><tr><td>", repeated("<table><tr><td>", kMegabyte / 15)},
      {"<b> reopened per paragraph", reopened},
  };
  for (const auto& [name, html] : documents) {
    Timing t = time_sanitize(html);
    // MB here is a million bytes, so these documents of 1 << 20 bytes print as 1.05.
    fmt::print("{:<28} {:>5.2f} MB  wall {:.3f} s  cpu {:.3f} s\n", name,
               static_cast<double>(html.size()) / 1e6, t.wall, t.cpu);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  size_t largest = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200000;
  // The fixed seed repeats the same documents from run to run with the same standard library, so
  // throughput figures can be compared.
  std::mt19937_64 rng(13);
  std::uniform_int_distribution<size_t> size(50 * 1024, 300 * 1024);
  double input_bytes = 0;
  double sanitize_seconds = 0;
  double block_seconds = 0;
  size_t output_bytes = 0;
  size_t blocked = 0;
  double sanitize_cpu = 0;
  double block_cpu = 0;
  using clock = std::chrono::steady_clock;
  // CPU time as well as wall time: the machine may be shared.
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  for (int i = 0; i < count; ++i) {
    // The size is drawn before the body because arguments are evaluated first. Both use one
    // engine, so an added draw anywhere changes all later documents.
    std::string doc = newsletter(rng, size(rng));
    input_bytes += static_cast<double>(doc.size());
    auto t0 = clock::now();
    double c0 = cpu();
    kiv::mail::SanitizedHtml s = kiv::mail::sanitize_html(doc, false);
    auto t1 = clock::now();
    double c1 = cpu();
    // Takes the original document and not the sanitised one, so both functions are measured on
    // equal input bytes.
    std::string draft = kiv::mail::block_remote_images(doc);
    auto t2 = clock::now();
    // The middle pair of readings ends the first measurement and starts the second, so nothing
    // else may be placed between the two calls without being timed.
    double c2 = cpu();
    sanitize_cpu += c1 - c0;
    block_cpu += c2 - c1;
    sanitize_seconds += std::chrono::duration<double>(t1 - t0).count();
    block_seconds += std::chrono::duration<double>(t2 - t1).count();
    output_bytes += s.html.size() + draft.size();
    // Counts documents in which something was blocked, not images.
    blocked += s.remote_images_blocked ? 1 : 0;
  }
  // Throughput uses millions of bytes, while the mean size below is in KiB.
  double mb = input_bytes / 1e6;
  fmt::print("documents: {}  input: {:.1f} MB (mean {:.0f} KiB)  images blocked in {}\n", count, mb,
             input_bytes / count / 1024, blocked);
  fmt::print(
      "sanitize_html (remote blocked): wall {:.2f} s {:.1f} MB/s, cpu {:.2f} s {:.1f} MB/s, "
      "{:.2f} ms/document\n",
      sanitize_seconds, mb / sanitize_seconds, sanitize_cpu, mb / sanitize_cpu,
      sanitize_seconds * 1e3 / count);
  fmt::print(
      "block_remote_images:            wall {:.2f} s {:.1f} MB/s, cpu {:.2f} s {:.1f} MB/s, "
      "{:.2f} ms/document\n",
      block_seconds, mb / block_seconds, block_cpu, mb / block_cpu, block_seconds * 1e3 / count);
  fmt::print("output bytes: {}\n", output_bytes);
  deep_nesting(largest);
  return 0;
}
