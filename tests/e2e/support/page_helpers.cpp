/*
 * Holds the JavaScript look-ups that find page elements as a user would name them, and the quoting
 * that puts C++ strings into scripts calling them. The look-ups return null when nothing matches,
 * so a script can poll them while the page renders.
 */
#include "tests/e2e/support/page_helpers.h"

#include "base/json_value.h"

namespace kiv::e2e {

// A scope may be absent (the whole document), an element, a selector starting with "[", or else a
// dialog's title. In control() an exact name wins over an aria-label prefix, so "Reply" finds
// "Reply" even after "Reply all".
const std::string kPageHelpers = R"JS(
const nameOf = (e) => ((e.getAttribute("aria-label") || e.textContent || "").trim());
const inScope = (scope) =>
  !scope ? document : typeof scope !== "string" ? scope : scope.startsWith("[") ? document.querySelector(scope) : dialogNamed(scope);
function dialogNamed(title) {
  return [...document.querySelectorAll("[role=dialog],[role=alertdialog]")].find((d) => {
    const by = d.getAttribute("aria-labelledby");
    const label = by ? (document.getElementById(by)?.textContent || "") : (d.getAttribute("aria-label") || "");
    return label.trim() === title;
  }) || null;
}
function control(name, scope) {
  const root = inScope(scope);
  if (!root) return null;
  const all = [...root.querySelectorAll("button,[role=button],[role=menuitem],[role=option],[role=treeitem],a")];
  return all.find((e) => nameOf(e) === name) || all.find((e) => (e.getAttribute("aria-label") || "").startsWith(name)) || null;
}
function field(label, scope) {
  const root = inScope(scope);
  if (!root) return null;
  const l = [...root.querySelectorAll("label")].find((x) => x.textContent.trim() === label);
  if (!l) return root.querySelector(`[aria-label="${label}"]`);
  return l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector("input,textarea,select");
}
function rowWith(text) {
  return [...document.querySelectorAll("[role=option]")].find((r) => r.textContent.includes(text)) || null;
}
)JS";

// A JSON string is also a JavaScript literal, its quotes and backslashes escaped.
std::string quoted(const std::string& text) { return json::Value(text).dump(); }

}  // namespace kiv::e2e
