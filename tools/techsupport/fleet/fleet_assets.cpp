#include "fleet/fleet_assets.h"

namespace ts::svc {

// Every colour has its word beside it, as on the bundle page.
const std::string_view kFleetStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#1b1b1b;background:#fff}
h1{font-size:1.4em;margin:0 0 .6em}h2{font-size:1.15em;margin:1.6em 0 .5em}
table{border-collapse:collapse}
th,td{padding:2px 8px;border-bottom:1px solid #ddd;text-align:left;vertical-align:top}
td.num{text-align:right}
.filters{margin:0 0 .6em}.filters label{margin-right:1.2em}
.ok,.completed{background:#dff0dc}
.failed,.timed_out{background:#fbdcd9}
.partial,.disconnected{background:#ffecd1}
.unreachable,.interrupted{background:#e8e8e8}
.no_space{background:#ecdff5}
.claim{color:#c62828}
)";

// Filters: only devices that are not ok, and by name. Without the script
// every device shows.
const std::string_view kFleetScript = R"(
(function () {
  var table = document.getElementById('fleet');
  var filters = document.getElementById('filters');
  if (!table || !filters) return;
  var rows = Array.prototype.slice.call(table.tBodies[0].rows);
  var only = document.createElement('input');
  only.type = 'checkbox';
  only.id = 'only-partial';
  var onlyLabel = document.createElement('label');
  onlyLabel.appendChild(only);
  onlyLabel.appendChild(document.createTextNode(' only partial, failed or unreachable'));
  var name = document.createElement('input');
  name.type = 'search';
  name.id = 'name-filter';
  name.placeholder = 'Filter by device name';
  name.setAttribute('aria-label', name.placeholder);
  filters.appendChild(onlyLabel);
  filters.appendChild(name);
  function apply() {
    var q = name.value.toLowerCase();
    rows.forEach(function (r) {
      var hide = only.checked && r.getAttribute('data-outcome') === 'ok';
      hide = hide || (q !== '' && r.cells[0].textContent.toLowerCase().indexOf(q) < 0);
      r.hidden = hide;
    });
  }
  only.addEventListener('change', apply);
  name.addEventListener('input', apply);
})();
)";

}  // namespace ts::svc
