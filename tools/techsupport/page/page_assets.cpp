#include "page/page_assets.h"

#include "kit/digest.h"

namespace ts::svc {

// Colours by status carry their word beside them everywhere (the table's
// cell, the bar's title, the legend): readers who cannot tell them apart
// lose nothing. Numeric columns are right-aligned by position, so that the
// rows carry no class of their own.
const std::string_view kPageStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#1b1b1b;background:#fff}
h1{font-size:1.4em;margin:0 0 .6em}h2{font-size:1.15em;margin:1.6em 0 .5em}
table{border-collapse:collapse}
th,td{padding:2px 8px;border-bottom:1px solid #ddd;text-align:left;vertical-align:top}
.head th{font-weight:600;padding-left:0}
#jobs td:nth-child(n+4):nth-child(-n+7),#files td:nth-child(5){text-align:right}
th button{font:inherit;font-weight:600;border:0;background:none;padding:0;cursor:pointer;color:inherit}
th[aria-sort=ascending] button::after{content:" \25B2"}
th[aria-sort=descending] button::after{content:" \25BC"}
#filter{margin:0 0 .5em;padding:3px 6px;width:20em}
.completed,.copied,.outcome-0{background:#dff0dc;fill:#2e7d32}
.timed_out,.missing,.refused,.unreadable,.not_regular,.not_absolute,.outcome-4{background:#fbdcd9;fill:#c62828}
.no_space{background:#ecdff5;fill:#7b1fa2}
.disconnected,.outcome-2{background:#ffecd1;fill:#e65100}
.interrupted,.skipped{background:#e8e8e8;fill:#616161}
.legend span{padding:1px 6px;margin-right:6px}
svg{max-width:100%;height:auto}
svg text{font-size:10px;fill:#333}
.names text{text-anchor:end}.axis text{text-anchor:middle}
.axis line{stroke:#ddd}
.sha{font:12px monospace;word-break:break-all}
)";

// Sorting by any column and filtering by module name. Without it the
// table is the manifest's, in its order; the filter box appears only
// where it works.
const std::string_view kPageScript = R"(
(function () {
  var table = document.getElementById('jobs');
  if (!table) return;
  var body = table.tBodies[0], rows = Array.prototype.slice.call(body.rows);
  var heads = table.tHead.rows[0].cells, ascending = [];
  var filter = document.createElement('input');
  filter.type = 'search';
  filter.id = 'filter';
  filter.placeholder = 'Filter by module name';
  filter.setAttribute('aria-label', filter.placeholder);
  table.parentNode.insertBefore(filter, table);
  filter.addEventListener('input', function () {
    var q = filter.value.toLowerCase();
    rows.forEach(function (r) {
      r.hidden = q !== '' && r.cells[0].textContent.toLowerCase().indexOf(q) < 0;
    });
  });
  function number(text) {
    var n = parseFloat(text);
    return isNaN(n) ? -1 : n;
  }
  Array.prototype.forEach.call(heads, function (th, i) {
    var button = document.createElement('button');
    button.type = 'button';
    button.textContent = th.textContent;
    th.textContent = '';
    th.appendChild(button);
    button.addEventListener('click', function () {
      var up = ascending[i] = !ascending[i], numeric = th.classList.contains('num');
      Array.prototype.forEach.call(heads, function (h) { h.removeAttribute('aria-sort'); });
      th.setAttribute('aria-sort', up ? 'ascending' : 'descending');
      rows.map(function (r, n) { return [r, n]; }).sort(function (a, b) {
        var x = a[0].cells[i].textContent, y = b[0].cells[i].textContent;
        var c = numeric ? number(x) - number(y) : x.localeCompare(y);
        return (up ? c : -c) || a[1] - b[1];
      }).forEach(function (p) { body.appendChild(p[0]); });
    });
  });
})();
)";

std::string content_policy(std::string_view style, std::string_view script)
{
    return "default-src 'none'; style-src 'sha256-" + sha256_base64(style) +
           "'; script-src 'sha256-" + sha256_base64(script) +
           "'; base-uri 'none'; form-action 'none'";
}

const std::string &page_policy()
{
    static const std::string kPolicy = content_policy(kPageStyle, kPageScript);
    return kPolicy;
}

}  // namespace ts::svc
