// The floor page's script and the pages' style sheet, served from the program itself.
#include "pages.h"

// Every two seconds the floor page asks for /api/v1/floor and puts its rows in place,
// building every cell with textContent (never HTML from the data).
const std::string_view floor_script = R"js("use strict";
(function () {
  const body = document.getElementById("floor-rows");
  const live = document.getElementById("live");
  if (!body || !live) return;
  function cell(row, text, cls, href) {
    const td = document.createElement("td");
    if (cls) td.className = cls;
    if (href) {
      const a = document.createElement("a");
      a.href = href;
      a.textContent = text;
      td.appendChild(a);
    } else {
      td.textContent = text;
    }
    row.appendChild(td);
  }
  function words(t) {
    return t && t.length === 20 ? t.slice(0, 10) + " " + t.slice(11, 19) + " UTC" : (t || "");
  }
  function show(floor) {
    const rows = document.createDocumentFragment();
    for (const pc of floor.pcs) {
      const tr = document.createElement("tr");
      tr.dataset.pc = String(pc.id);
      cell(tr, pc.serial || pc.name, "", "/pc/" + pc.id);
      cell(tr, pc.mac, "", "");
      cell(tr, pc.uuid, "", "");
      cell(tr, pc.doing, "", "");
      cell(tr, pc.verdict, "verdict " + pc.verdict_class, pc.last_run ? "/run/" + pc.last_run : "");
      cell(tr, pc.last_started_words, "", "");
      cell(tr, String(pc.run_count), "", "");
      cell(tr, words(pc.last_seen), "", "");
      rows.appendChild(tr);
    }
    if (floor.pcs.length === 0) {
      const tr = document.createElement("tr");
      cell(tr, "No PC has sent anything yet.", "", "");
      tr.firstChild.colSpan = 8;
      rows.appendChild(tr);
    }
    body.replaceChildren(rows);
    live.textContent = "As of " + floor.now_words + ", updating every 2 s.";
    document.body.dataset.updated = floor.now;
  }
  function update() {
    fetch("/api/v1/floor", {cache: "no-store"})
      .then(function (r) { return r.ok ? r.json() : Promise.reject(r.status); })
      .then(show)
      .catch(function () { live.textContent = "The service does not answer; trying again every 2 s."; })
      .finally(function () { setTimeout(update, 2000); });
  }
  update();
})();
)js";

// Rules for the classes that the floor script and the pages set. The floor script gives each
// verdict cell the class "verdict " plus the row's verdict_class. The .v-* rules colour such a
// cell and also the link inside it, because the script wraps the verdict in a link when the PC has
// a last run. The .live rule greys the script's status line. Under @media print, the navigation,
// the filter form and that status line are hidden and backgrounds are dropped.
const std::string_view style_sheet = R"css(body { font-family: sans-serif; margin: 0; color: #111; background: #fff; }
nav { background: #223; padding: 0.5em 1em; }
nav a { color: #fff; margin-right: 1.5em; text-decoration: none; }
main { padding: 0 1em 2em; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
th { background: #eee; }
.verdict { font-weight: bold; }
.v-pass, .v-pass a { color: #0a6b24; }
.v-fail, .v-fail a { color: #b00020; }
.v-nocard, .v-nocard a { color: #8a5a00; }
.v-break, .v-break a { color: #555; }
.v-none { color: #777; font-weight: normal; }
.verdict-line { font-size: 1.6em; margin: 0.3em 0; }
.live, .note { color: #555; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; }
dl.facts dt { font-weight: bold; }
dl.facts dd { margin: 0; }
pre { background: #f7f7f7; padding: 0.8em; overflow-x: auto; white-space: pre-wrap; }
figure.histogram { margin: 1em 0; max-width: 800px; page-break-inside: avoid; }
svg.bins { width: 100%; height: auto; border: 1px solid #ccc; }
form.filters { margin: 1em 0; }
form.filters label { margin-right: 1em; }
@media print {
  nav, form.filters, .live { display: none; }
  body { font-size: 10pt; }
  main { padding: 0; }
  a { color: inherit; text-decoration: none; }
  pre { background: none; white-space: pre-wrap; }
  th { background: none; }
}
)css";
