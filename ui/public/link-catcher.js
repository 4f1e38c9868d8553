// The one script of a mail-body frame: a click on a link never navigates the
// frame; the link's raw href is posted to the application page, which checks
// it before anything opens.
//
// A click opens only a link the user could see where they clicked: not one
// that is (nearly) transparent, and not one whose box lies over text or an
// image that belongs to something else (a mail can stretch an invisible link
// over its own text with negative margins, sizes and opacity).
(function () {
  if (window.__kivMailLinkCatcher) return;
  window.__kivMailLinkCatcher = true;

  var MIN_OPACITY = 0.3;

  function opacityOf(element) {
    var opacity = 1;
    for (var n = element; n && n.nodeType === 1; n = n.parentElement) {
      var value = parseFloat(getComputedStyle(n).opacity);
      if (!isNaN(value)) opacity *= value;
    }
    return opacity;
  }

  function within(rect, x, y) {
    return rect.width > 0 && rect.height > 0 && x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
  }

  // Whether the element's own text or image is drawn at the point.
  function drawsAt(element, x, y) {
    if (element.tagName === "IMG" || element.tagName === "svg") {
      return within(element.getBoundingClientRect(), x, y);
    }
    for (var c = element.firstChild; c; c = c.nextSibling) {
      if (c.nodeType !== 3 || !/\S/.test(c.data)) continue;
      var range = document.createRange();
      range.selectNodeContents(c);
      var rects = range.getClientRects();
      for (var i = 0; i < rects.length; i++) {
        if (within(rects[i], x, y)) return true;
      }
    }
    return false;
  }

  function visibleAt(anchor, target, event) {
    if (getComputedStyle(target).visibility !== "visible") return false;
    if (opacityOf(target) < MIN_OPACITY) return false;
    // A keyboard activation has no point: the focused link shows its ring.
    if (event.detail === 0 && event.clientX === 0 && event.clientY === 0) {
      return document.activeElement === anchor;
    }
    var x = event.clientX;
    var y = event.clientY;
    var under = document.elementsFromPoint ? document.elementsFromPoint(x, y) : [];
    for (var i = 0; i < under.length; i++) {
      var e = under[i];
      if (anchor.contains(e) || e.contains(anchor)) continue;
      if (drawsAt(e, x, y)) return false;
    }
    return true;
  }

  document.addEventListener(
    "click",
    function (event) {
      var target = event.target;
      if (!target || typeof target.closest !== "function") target = target && target.parentElement;
      var anchor = target && target.closest ? target.closest("a[href]") : null;
      if (!anchor) return;
      var href = anchor.getAttribute("href");
      if (!href) return;
      event.preventDefault();
      event.stopPropagation();
      if (!visibleAt(anchor, target, event)) return;
      window.parent.postMessage({ kivMailLink: href }, "*");
    },
    true,
  );
})();
