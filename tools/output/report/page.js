(function () {
  "use strict";
  var run = JSON.parse(document.getElementById("run-data").textContent);
  var entries = JSON.parse(document.getElementById("record-data").textContent);
  var KINDS = ["film", "progressive", "interlaced"];
  function two(n) { return (n < 10 ? "0" : "") + n; }
  // Displayed time as the text output gives it: h:mm:ss.mmm.
  function clock(seconds) {
    var ms = Math.round(seconds * 1000);
    return Math.floor(ms / 3600000) + ":" + two(Math.floor(ms / 60000) % 60) + ":" +
      two(Math.floor(ms / 1000) % 60) + "." + String(ms % 1000 + 1000).slice(1);
  }
  function add(parent, tag, text, className) {
    var element = document.createElement(tag);
    if (text !== undefined && text !== null) element.textContent = text;
    if (className) element.className = className;
    parent.appendChild(element);
    return element;
  }
  function fraction(part, whole) { return (100 * part / whole) + "%"; }
  // The segments along the displayed time, each told on hover.
  function bar(cell, survey) {
    var total = survey.duration_seconds;
    if (!(total > 0)) return;
    var line = add(cell, "div", null, "bar"), end = 0;
    survey.segments.forEach(function (s) {
      var span = add(line, "span", null, "segment " + s.kind);
      span.style.left = fraction(s.start_seconds, total);
      span.style.width = fraction(s.duration_seconds, total);
      span.dataset.kind = s.kind;
      span.dataset.start = s.start_seconds;
      span.dataset.duration = s.duration_seconds;
      span.dataset.firstPicture = s.first_picture;
      span.dataset.offset = s.offset;
      span.title = s.kind + " from " + clock(s.start_seconds) + " to " +
        clock(s.start_seconds + s.duration_seconds) + ", " + s.pictures + " pictures from picture " +
        s.first_picture + " at byte " + s.offset +
        (s.pts_seconds === null ? "" : ", PTS " + s.pts_seconds.toFixed(3) + " s");
      end = s.start_seconds + s.duration_seconds;
    });
    if (survey.segments_not_listed > 0 && end < total) {
      var rest = add(line, "span", null, "segment unlisted");
      rest.style.left = fraction(end, total);
      rest.style.width = fraction(total - end, total);
      rest.title = survey.segments_not_listed + " more segments, not listed";
    }
  }
  var columns = run.surveyed ?
    [["name", "File"], ["result", "Result"], [null, "Along the displayed time"], ["film", "Film %"],
     ["progressive", "Progressive %"], ["interlaced", "Interlaced %"], ["duration", "Duration"],
     ["segments", "Segments"], ["pictures", "Pictures"], ["method", "Method"]] :
    [["name", "File"], ["result", "Result"], ["meaning", "Meaning"]];
  // A grid of rows, not a table: rows off the screen are not laid out.
  var table = document.getElementById("records"), headings = table.firstChild, body = table.lastChild;
  table.className = run.surveyed ? "surveyed" : "checked";
  columns.forEach(function (column) {
    var heading = add(headings, "div", column[1]);
    heading.setAttribute("role", "columnheader");
    if (column[0]) heading.dataset.key = column[0];
  });
  var rows = [], errors = document.getElementById("errors").tBodies[0];
  var fragment = document.createDocumentFragment();
  entries.forEach(function (entry, index) {
    var record = entry[0], name = entry.length > 1 ? entry[1] : record.path;
    var survey = record.survey && record.survey.complete ? record.survey : null;
    var says = record.error !== undefined ? record.error : record.meaning;
    var row = add(fragment, "div", null, record.error !== undefined ? "row record error" : "row record");
    row.setAttribute("role", "row");
    row.dataset.index = index;
    var cell = function (text, className) {
      var made = add(row, "div", text, className);
      made.setAttribute("role", "cell");
      return made;
    };
    var keys = {name: name, result: record.result, meaning: says};
    cell(name, "name").title = name + "\n" + says;
    cell(record.result, "number");
    if (run.surveyed) {
      keys.duration = survey && survey.duration_seconds;
      keys.segments = survey && survey.segments.length + survey.segments_not_listed;
      keys.pictures = survey && survey.counts.pictures;
      keys.method = survey && survey.method;
      var along = cell(survey && survey.duration_seconds > 0 ? null : says);
      if (survey) bar(along, survey);
      KINDS.forEach(function (kind) {
        keys[kind] = survey && survey.shares[kind];
        cell(survey && survey.shares[kind].toFixed(1), "number");
      });
      cell(survey && clock(survey.duration_seconds), "number");
      cell(keys.segments, "number");
      cell(keys.pictures, "number");
      cell(survey && survey.method_note ? keys.method + ": " + survey.method_note : keys.method);
    } else {
      cell(says);
    }
    rows.push({row: row, index: index, keys: keys});
    if (record.error !== undefined) {
      var line = add(errors, "tr");
      add(line, "td", name, "name");
      add(line, "td", record.error);
    }
  });
  body.appendChild(fragment);
  if (!errors.rows.length) {
    errors.parentNode.hidden = true;
    document.getElementById("errors-heading").textContent = "No errors";
  }
  document.getElementById("summary").textContent = entries.length + " records. " + run.summary +
    (run.skipped ? ". " + run.skipped : "");
  var legend = document.getElementById("legend");
  if (run.surveyed) KINDS.forEach(function (kind) { add(legend, "span", null, "key " + kind); legend.append(kind); });
  // Sorted by a column, ascending or descending; records without a value
  // last, and in their run's order among equals.
  function sortBy(key, descending) {
    var sorted = rows.slice().sort(function (a, b) {
      var x = a.keys[key], y = b.keys[key], order = 0;
      if (x === null || x === undefined) order = y === null || y === undefined ? 0 : 1;
      else if (y === null || y === undefined) order = -1;
      else order = (x < y ? -1 : x > y ? 1 : 0) * (descending ? -1 : 1);
      return order || a.index - b.index;
    });
    var order = document.createDocumentFragment();
    sorted.forEach(function (r) { order.appendChild(r.row); });
    body.appendChild(order);
    Array.prototype.forEach.call(headings.children, function (th) {
      if (th.dataset.key === key) th.setAttribute("aria-sort", descending ? "descending" : "ascending");
      else th.removeAttribute("aria-sort");
    });
  }
  headings.addEventListener("click", function (event) {
    var key = event.target.dataset && event.target.dataset.key;
    if (!key) return;
    var descending = event.target.getAttribute("aria-sort") === "ascending";
    history.replaceState(null, "", "#sort=" + (descending ? "-" : "") + key);
    sortBy(key, descending);
  });
  // #sort=KEY or #sort=-KEY in the address sorts on loading.
  var asked = /^#sort=(-?)(\w+)$/.exec(location.hash);
  if (asked) sortBy(asked[2], asked[1] === "-");
  document.documentElement.dataset.drawn = "true";
})();
