// The one script of a mail-body frame: a click on a link never navigates the
// frame; the link's raw href is posted to the application page, which checks
// it before anything opens.
(function () {
  if (window.__kivMailLinkCatcher) return;
  window.__kivMailLinkCatcher = true;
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
      window.parent.postMessage({ kivMailLink: href }, "*");
    },
    true,
  );
})();
