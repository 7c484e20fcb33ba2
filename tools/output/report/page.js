(function () {
  "use strict";
  var run = JSON.parse(document.getElementById("run-data").textContent);
  var entries = JSON.parse(document.getElementById("record-data").textContent);
  var KINDS = ["film", "progressive", "interlaced"];
  var VERDICTS = ["film", "vfr", "interlaced", "progressive", "mixed rates"];
  var ELLIPSIS = "\u2026";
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
    if (parent) parent.appendChild(element);
    return element;
  }
  function fraction(part, whole) { return (100 * part / whole) + "%"; }
  function byId(id) { return document.getElementById(id); }

  // The address's state: #sort=KEY&where=WHAT&q=TEXT&scale=duration&group=folder.
  var STATE_KEYS = ["sort", "where", "q", "scale", "group"];
  var state = Object.create(null);
  location.hash.slice(1).split("&").forEach(function (pair) {
    var at = pair.indexOf("=");
    if (at < 0) return;
    try {
      state[pair.slice(0, at)] = decodeURIComponent(pair.slice(at + 1));
    } catch (malformed) { /* left out */ }
  });
  function keepState() {
    var hash = STATE_KEYS.filter(function (key) { return state[key]; }).map(function (key) {
      return key + "=" + encodeURIComponent(state[key]);
    }).join("&");
    history.replaceState(null, "", location.href.split("#")[0] + (hash ? "#" + hash : ""));
  }

  // A name in parts, each with the separator before it; a disc's title
  // (": title N") a part of its own, kept with the folder before it. Where
  // an escape's backslash could be taken for a separator, the parts are
  // given.
  var SEPARATORS = run.separator === "/" ? /(\/)/ : /(\/|\\)/;
  function parts(name, given) {
    var pieces = given || name.split(SEPARATORS), list = [{text: pieces[0], sep: ""}];
    for (var i = 1; i < pieces.length; i += 2) list.push({text: pieces[i + 1], sep: pieces[i]});
    var last = list[list.length - 1], title = /: title \d+$/.exec(last.text);
    if (title && title.index > 0) {
      last.text = last.text.slice(0, title.index);
      list.push({text: title[0], sep: "", title: true});
    }
    return list;
  }

  var items = entries.map(function (entry, index) {
    var s = entry[4];
    var survey = s && {duration: s[0], shares: {film: s[1], progressive: s[2], interlaced: s[3]}, pictures: s[4],
      method: s[5], note: s[6], verdict: s[7], notListed: s[8], segments: s[9]};
    var error = entry[3] !== null;
    var item = {index: index, name: entry[0], result: entry[1], says: error ? entry[3] : entry[2], error: error,
      survey: survey, parts: parts(entry[0], entry[5])};
    // Not MPEG video: no sequence header, or no picture.
    item.other = !error && (survey ? survey.pictures === 0 : item.result === -1);
    var count = item.parts.length;
    item.fileAt = count - (item.parts[count - 1].title && count > 2 ? 2 : 1);
    item.keys = {name: item.name, result: item.result, meaning: item.says};
    if (survey) {
      item.keys.duration = survey.duration;
      item.keys.segments = survey.segments.length + survey.notListed;
      item.keys.pictures = survey.pictures;
      item.keys.method = survey.method;
      KINDS.forEach(function (kind) { item.keys[kind] = survey.shares[kind]; });
    }
    return item;
  });

  // The folders every name shares, shown once above the table.
  var shared = items.length ? items[0].fileAt : 0;
  items.forEach(function (item) {
    var first = items[0].parts, at = 0;
    while (at < shared && at < item.fileAt && item.parts[at].text === first[at].text &&
           item.parts[at].sep === first[at].sep) at++;
    shared = at;
  });
  var prefix = items.length ? items[0].parts.slice(0, shared).map(function (part, i) {
    return (i ? part.sep : "") + part.text;
  }).join("") + (shared ? items[0].parts[shared].sep : "") : "";
  items.forEach(function (item) {
    item.rest = item.parts.slice(shared);
    item.chosen = item.rest.map(function (part, i) { return i >= item.fileAt - shared; });
    item.folder = item.rest.slice(0, item.fileAt - shared).map(function (part, i) {
      return (i ? part.sep : "") + part.text;
    }).join("");
  });

  // The pieces of a name shown: its file (or title) and the folders chosen,
  // a run of folders left out as one "…" (but where it is no longer, as ".").
  function pieces(item) {
    var list = [], run = [];
    function leftOut() {
      if (run.length === 1 && Array.from(run[0].text).length <= 1) list.push({text: run[0].text, sep: run[0].sep});
      else if (run.length) list.push({text: ELLIPSIS, sep: run[0].sep, gap: true});
      run = [];
    }
    item.rest.forEach(function (part, i) {
      if (!item.chosen[i]) return run.push(part);
      leftOut();
      list.push({text: part.text, sep: part.sep, file: i >= item.fileAt - shared,
        differs: item.differs && item.differs[i]});
    });
    leftOut();
    return list;
  }
  function joined(list) {
    return list.map(function (piece, i) { return (i ? piece.sep : "") + piece.text; }).join("");
  }
  // Where each folder of names alike, at one distance from their end, first
  // differs from the one most like it: a cut keeps that in view.
  function markDifferences(group, back) {
    var texts = group.filter(function (item) { return item.rest.length >= back; }).map(function (item) {
      var i = item.rest.length - back;
      return {item: item, i: i, text: item.rest[i].text, chars: Array.from(item.rest[i].text)};
    }).sort(function (a, b) { return a.text < b.text ? -1 : a.text > b.text ? 1 : 0; });
    function alikeFor(a, b) {
      if (!b) return 0;
      var n = 0;
      while (n < a.chars.length && n < b.chars.length && a.chars[n] === b.chars[n]) n++;
      return n;
    }
    for (var start = 0, end; start < texts.length; start = end) {
      for (end = start; end < texts.length && texts[end].text === texts[start].text;) end++;
      var at = Math.max(alikeFor(texts[start], texts[start - 1]), alikeFor(texts[start], texts[end]));
      for (var k = start; k < end; k++) {
        texts[k].item.differs = texts[k].item.differs || [];
        texts[k].item.differs[texts[k].i] = at;
      }
    }
  }
  // Names that read alike gain, each, the nearest folder left out at which
  // the names alike differ (or the nearest at all), until none reads alike.
  function tellApart() {
    for (var changed = true; changed;) {
      changed = false;
      var alike = Object.create(null);
      items.forEach(function (item) {
        var key = joined(pieces(item));
        (alike[key] = alike[key] || []).push(item);
      });
      Object.keys(alike).forEach(function (key) {
        var group = alike[key];
        if (group.length < 2) return;
        // For each distance from the end, whether the group differs there.
        var differs = [];
        group.forEach(function (item) {
          item.rest.forEach(function (part, i) {
            var back = item.rest.length - i, seen = differs[back];
            if (seen === undefined) differs[back] = {text: part.text, count: 1, differ: false};
            else {
              seen.count++;
              if (seen.text !== part.text) seen.differ = true;
            }
          });
        });
        var places = [];
        group.forEach(function (item) {
          var nearest = -1;
          for (var i = item.fileAt - shared - 1; i >= 0; i--) {
            if (item.chosen[i]) continue;
            var there = differs[item.rest.length - i];
            if (there.differ || there.count < group.length) { nearest = i; break; }
            if (nearest < 0) nearest = i;
          }
          if (nearest >= 0) {
            item.chosen[nearest] = true;
            changed = true;
            if (places.indexOf(item.rest.length - nearest) < 0) places.push(item.rest.length - nearest);
          }
        });
        places.forEach(function (back) { markDifferences(group, back); });
      });
    }
  }
  tellApart();

  // A piece cut in its middle to length characters; where it differs from
  // names alike (differs, a character's index) kept in view: its end from
  // there, or a stretch from there.
  function cut(text, length, differs) {
    var chars = Array.from(text);
    if (chars.length <= length) return text;
    var head = Math.ceil((length - 1) / 2), tail = length - 1 - head;
    if (differs >= head && differs < chars.length - tail) {
      if (chars.length - differs > length - 2) {
        head = Math.max(1, Math.floor((length - 2) / 3));
        return chars.slice(0, head).join("") + ELLIPSIS + chars.slice(differs, differs + length - 2 - head).join("") +
          ELLIPSIS;
      }
      tail = chars.length - differs;
      head = length - 1 - tail;
    }
    return chars.slice(0, head).join("") + ELLIPSIS + chars.slice(chars.length - tail).join("");
  }
  // The pieces fitted to width characters: the longest folder cut first,
  // down to 5 characters, then the file's; never at the end.
  function fit(list, width) {
    var lengths = list.map(function (piece) { return Array.from(piece.text).length; });
    var total = lengths.reduce(function (sum, length, i) { return sum + length + (i ? list[i].sep.length : 0); }, 0);
    var shortest = 5;
    while (total > width) {
      var longest = -1;
      for (var i = 0; i < list.length; i++) {
        if (list[i].gap || lengths[i] <= shortest) continue;
        if (longest < 0 || (list[longest].file && !list[i].file) ||
            (list[longest].file === list[i].file && lengths[i] > lengths[longest])) longest = i;
      }
      if (longest < 0) break;
      lengths[longest]--;
      total--;
    }
    var text = joined(list.map(function (piece, i) {
      return {text: cut(piece.text, lengths[i], piece.differs), sep: piece.sep};
    }));
    return total > width ? cut(text, Math.max(width, 3)) : text;
  }

  // The width of the names' column in characters of its monospace font.
  var headings = byId("records").firstChild, body = byId("records").lastChild, nameWidth = 0;
  function measureNames() {
    var probe = add(body, "span", "0000000000".repeat(10), "name");
    probe.style.position = "absolute";
    probe.style.visibility = "hidden";
    var character = probe.getBoundingClientRect().width / 100;
    body.removeChild(probe);
    var column = headings.firstChild.getBoundingClientRect().width;
    nameWidth = character > 0 ? Math.max(Math.floor((column - 1) / character), 8) : 40;
  }
  function shownName(item) {
    if (item.fitted !== nameWidth) {
      item.fitted = nameWidth;
      item.label = fit(pieces(item), nameWidth);
    }
    return item.label;
  }

  // The longest duration, for bars drawn to scale.
  var longest = 0;
  items.forEach(function (item) { if (item.survey && item.survey.duration > longest) longest = item.survey.duration; });
  function scaleBar(item) {
    if (item.bar) item.bar.style.width = state.scale === "duration" ? fraction(item.survey.duration, longest) : "";
  }
  // The segments along the displayed time, each told on hover.
  function bar(cell, item) {
    var survey = item.survey, total = survey.duration, end = 0;
    var line = item.bar = add(cell, "div", null, "bar");
    scaleBar(item);
    survey.segments.forEach(function (s) {
      var kind = KINDS[s[0]], start = s[1], duration = s[2];
      var span = add(line, "span", null, "segment " + kind);
      span.style.left = fraction(start, total);
      span.style.width = fraction(duration, total);
      span.dataset.kind = kind;
      span.dataset.start = start;
      span.dataset.duration = duration;
      span.dataset.firstPicture = s[4];
      span.dataset.offset = s[5];
      span.title = kind + " from " + clock(start) + " to " + clock(start + duration) + ", " + s[3] +
        " pictures from picture " + s[4] + " at byte " + s[5] + (s[6] === null ? "" : ", PTS " + clock(s[6]));
      end = start + duration;
    });
    if (survey.notListed > 0 && end < total) {
      var rest = add(line, "span", null, "segment unlisted");
      rest.style.left = fraction(end, total);
      rest.style.width = fraction(total - end, total);
      rest.title = survey.notListed + " more segments, not listed";
    }
  }

  var columns = run.surveyed ?
    [["name", "File"], ["result", "Result", true], [null, "Along the displayed time"], ["film", "Film %", true],
     ["progressive", "Progressive %", true], ["interlaced", "Interlaced %", true], ["duration", "Duration", true],
     ["segments", "Segments", true], ["pictures", "Pictures", true], ["method", "Method"]] :
    [["name", "File"], ["result", "Result", true], ["meaning", "Meaning"]];
  // A grid of rows, not a table: rows off the screen are not laid out.
  byId("records").className = run.surveyed ? "surveyed" : "checked";
  columns.forEach(function (column) {
    var heading = add(headings, "div", column[1]);
    heading.setAttribute("role", "columnheader");
    if (column[0]) heading.dataset.key = column[0];
    if (column[2]) heading.className = "number";
  });

  // A record's row, made when first shown.
  function rowOf(item) {
    if (item.row) return item.row;
    var survey = item.survey;
    var row = item.row = add(null, "div", null, item.error ? "row record error" : "row record");
    row.setAttribute("role", "row");
    row.dataset.index = item.index;
    var cell = function (text, className) {
      var made = add(row, "div", text, className);
      made.setAttribute("role", "cell");
      return made;
    };
    cell(shownName(item), "name").title = item.name + "\n" + item.says;
    cell(item.result, "number");
    if (run.surveyed) {
      var along = cell(survey && survey.duration > 0 ? null : item.says);
      if (survey && survey.duration > 0) bar(along, item);
      else along.title = item.says;
      KINDS.forEach(function (kind) { cell(survey && survey.shares[kind].toFixed(1), "number"); });
      cell(survey && clock(survey.duration), "number");
      cell(item.keys.segments, "number");
      cell(item.keys.pictures, "number");
      var method = survey && survey.note ? survey.method + ": " + survey.note : item.keys.method;
      cell(method).title = method || "";
    } else {
      cell(item.says).title = item.says;
    }
    return row;
  }

  // Totals by kind (the displayed time of each, and the files that have
  // it), by verdict (files, and their time) and by what the records are,
  // each a filter.
  var overview = byId("overview");
  function totals(title, list) {
    var box = add(overview, "div", null, "totals");
    add(box, "h2", title);
    var most = Math.max.apply(null, list.map(function (t) { return t.measure; }).concat([0]));
    list.forEach(function (t) {
      var total = add(box, "div", null, "total");
      total.setAttribute("role", "button");
      total.tabIndex = 0;
      total.dataset.where = t.where;
      total.dataset.files = t.files;
      if (t.seconds !== undefined) total.dataset.seconds = t.seconds;
      add(total, "span", t.label);
      var amount = add(add(total, "span"), "span", null, "amount " + (t.kind || ""));
      amount.style.width = most > 0 ? fraction(t.measure, most) : "0";
      add(total, "span", t.text, "number");
    });
  }
  var files = function (n) { return n + (n === 1 ? " file" : " files"); };
  var video = items.filter(function (item) { return item.survey && !item.other; });
  if (run.surveyed) {
    totals("Displayed time by kind", KINDS.map(function (kind) {
      var seconds = 0, having = 0;
      video.forEach(function (item) {
        seconds += item.survey.duration * item.survey.shares[kind] / 100;
        if (item.survey.shares[kind] > 0) having++;
      });
      return {where: kind, kind: kind, label: kind, seconds: seconds, files: having, measure: seconds,
        text: clock(seconds) + " in " + files(having)};
    }));
    var verdicts = Object.create(null);
    video.forEach(function (item) {
      var verdict = item.survey.verdict;
      if (verdict === null || verdict === undefined) return;
      var seen = verdicts[verdict] = verdicts[verdict] || {files: 0, seconds: 0};
      seen.files++;
      seen.seconds += item.survey.duration;
    });
    var named = Object.keys(verdicts).sort(function (a, b) {
      var x = VERDICTS.indexOf(a), y = VERDICTS.indexOf(b);
      return (x < 0 ? VERDICTS.length : x) - (y < 0 ? VERDICTS.length : y) || (a < b ? -1 : a > b ? 1 : 0);
    });
    if (named.length) {
      totals("Files by verdict", named.map(function (verdict) {
        var v = verdicts[verdict];
        return {where: "verdict:" + verdict, label: verdict, files: v.files, seconds: v.seconds, measure: v.files,
          kind: KINDS.indexOf(verdict) >= 0 ? verdict : "", text: files(v.files) + ", " + clock(v.seconds)};
      }));
    }
  }
  var others = items.filter(function (item) { return item.other; });
  var failed = items.filter(function (item) { return item.error; });
  totals("Records", [
    {where: "video", label: "MPEG video", files: items.length - others.length - failed.length,
      measure: items.length - others.length - failed.length, text: files(items.length - others.length - failed.length)},
    {where: "other", label: "not MPEG video", files: others.length, measure: others.length, text: files(others.length)},
    {where: "error", label: "errors", files: failed.length, measure: failed.length, text: files(failed.length)}]);

  function wanted(item) {
    var where = state.where || "";
    if (state.q && item.name.toLowerCase().indexOf(state.q.toLowerCase()) < 0) return false;
    if (where === "other") return item.other;
    if (item.other) return !where;  // in their group
    if (where === "error") return item.error;
    if (where === "video") return !item.error;
    if (KINDS.indexOf(where) >= 0) return item.survey !== null && item.survey.shares[where] > 0;
    if (where.indexOf("verdict:") === 0) return item.survey !== null && item.survey.verdict === where.slice(8);
    return true;
  }
  // Sorted by a column, ascending or descending; records without a value
  // last, and in their run's order among equals.
  function sorted(list) {
    var asked = /^(-?)(\w+)$/.exec(state.sort || "");
    if (!asked) return list;
    var key = asked[2], descending = asked[1] === "-";
    return list.slice().sort(function (a, b) {
      var x = a.keys[key], y = b.keys[key], order = 0;
      if (x === null || x === undefined) order = y === null || y === undefined ? 0 : 1;
      else if (y === null || y === undefined) order = -1;
      else order = (x < y ? -1 : x > y ? 1 : 0) * (descending ? -1 : 1);
      return order || a.index - b.index;
    });
  }

  // A heading row that opens and closes the rows under it.
  var heads = Object.create(null), closed = Object.create(null), othersKey = "\u0000others";
  closed[othersKey] = true;
  function head(key, text) {
    var row = heads[key] = heads[key] || add(null, "div", null, "row group");
    row.dataset.group = key;
    row.textContent = text;
    row.classList.toggle("collapsed", !!closed[key]);
    return row;
  }
  // The rows shown, in order; the first screenful at once, the rest in
  // steps, so that the first frame comes soon whatever the count.
  var drawing = 0, FIRST = 100, STEP = 2000;
  function draw() {
    var shown = sorted(items.filter(wanted)), list = [];
    var kept = shown.filter(function (item) { return !item.other || state.where === "other"; });
    if (state.group === "folder") {
      var folders = Object.create(null), order = [];
      kept.forEach(function (item) {
        if (!folders[item.folder]) order.push(folders[item.folder] = {key: item.folder, items: []});
        folders[item.folder].items.push(item);
      });
      order.forEach(function (folder) {
        list.push(head(folder.key, (prefix + folder.key || ".") + " (" + files(folder.items.length) + ")"));
        if (!closed[folder.key]) Array.prototype.push.apply(list, folder.items);
      });
    } else {
      list = kept.slice();
    }
    var hidden = shown.filter(function (item) { return item.other; });
    if (hidden.length && state.where !== "other") {
      list.push(head(othersKey, files(hidden.length) + " not MPEG video (no sequence header, or no picture)"));
      if (!closed[othersKey]) Array.prototype.push.apply(list, hidden);
    }
    byId("shown").textContent = (kept.length + (state.where === "other" ? 0 : hidden.length)) + " of " +
      files(items.length) + " shown";
    var step = ++drawing;
    body.replaceChildren();
    document.documentElement.dataset.drawn = "false";
    (function more(from, count) {
      if (step !== drawing) return;
      var part = document.createDocumentFragment();
      list.slice(from, from + count).forEach(function (node) {
        part.appendChild(node.index === undefined ? node : rowOf(node));
      });
      body.appendChild(part);
      if (!from) refit();  // the rows drawn may have brought a scroll bar
      if (from + count < list.length) setTimeout(more, 0, from + count, STEP);
      else document.documentElement.dataset.drawn = "true";
    })(0, FIRST);
    Array.prototype.forEach.call(headings.children, function (heading) {
      var key = heading.dataset.key, sort = state.sort || "";
      if (key && (sort === key || sort === "-" + key))
        heading.setAttribute("aria-sort", sort[0] === "-" ? "descending" : "ascending");
      else heading.removeAttribute("aria-sort");
    });
    Array.prototype.forEach.call(overview.querySelectorAll(".total"), function (total) {
      total.setAttribute("aria-pressed", total.dataset.where === state.where ? "true" : "false");
    });
  }
  function change(key, value) {
    state[key] = value;
    keepState();
    draw();
  }

  headings.addEventListener("click", function (event) {
    var key = event.target.dataset && event.target.dataset.key;
    if (key) change("sort", (state.sort === key ? "-" : "") + key);
  });
  overview.addEventListener("click", function (event) {
    var total = event.target.closest(".total");
    if (total) change("where", state.where === total.dataset.where ? "" : total.dataset.where);
  });
  overview.addEventListener("keydown", function (event) {
    if ((event.key === "Enter" || event.key === " ") && event.target.closest(".total")) {
      event.preventDefault();
      event.target.click();
    }
  });
  var search = byId("search"), scale = byId("scale"), group = byId("group");
  search.value = state.q || "";
  scale.checked = state.scale === "duration";
  group.checked = state.group === "folder";
  byId("scale-control").hidden = !run.surveyed;
  search.addEventListener("input", function () { change("q", search.value); });
  scale.addEventListener("change", function () {
    state.scale = scale.checked ? "duration" : "";
    keepState();
    items.forEach(scaleBar);
  });
  group.addEventListener("change", function () { change("group", group.checked ? "folder" : ""); });
  // A click on a name puts its full path in a field, selected to copy.
  body.addEventListener("click", function (event) {
    var heading = event.target.closest(".group");
    if (heading) {
      closed[heading.dataset.group] = !closed[heading.dataset.group];
      return draw();
    }
    var name = event.target.closest(".name"), row = event.target.closest(".record");
    if (!name || !row) return;
    var path = byId("path");
    byId("path-line").hidden = false;
    path.value = items[row.dataset.index].name;
    path.focus();
    path.select();
  });
  // Names fitted again when their column's width changed.
  function refit() {
    var before = nameWidth;
    measureNames();
    if (nameWidth !== before)
      items.forEach(function (item) { if (item.row) item.row.firstChild.textContent = shownName(item); });
  }
  var resizing = false;
  window.addEventListener("resize", function () {
    if (resizing) return;
    resizing = true;
    requestAnimationFrame(function () {
      resizing = false;
      refit();
    });
  });

  // The run: what was checked, how, by which version and when.
  var context = byId("context");
  function fact(term, values) {
    add(context, "dt", term);
    var dd = add(context, "dd");
    values.forEach(function (value) { add(dd, "code", value); });
  }
  // An argument as a POSIX shell would need it written.
  function quoted(argument) {
    return /^[\w@%+=:,.\/-]+$/.test(argument) ? argument : "'" + argument.replace(/'/g, "'\"'\"'") + "'";
  }
  if (run.checked.length) fact("Checked", run.checked);
  if (run.list !== null) fact("List", [run.list]);
  fact("Command", [run.command.map(quoted).join(" ")]);
  fact("Version", ["ravlo-check " + run.version]);
  fact("Date", [run.date]);
  if (prefix) {
    byId("prefix").hidden = false;
    byId("prefix").textContent = "Names below are in " + prefix;
  }

  var errors = byId("errors").tBodies[0];
  failed.forEach(function (item) {
    var line = add(errors, "tr");
    add(line, "td", item.name, "name");
    add(line, "td", item.says);
  });
  if (!failed.length) {
    errors.parentNode.hidden = true;
    byId("errors-heading").textContent = "No errors";
  }
  byId("summary").textContent = entries.length + " records. " + run.summary + (run.skipped ? ". " + run.skipped : "");
  var legend = byId("legend");
  if (run.surveyed) KINDS.forEach(function (kind) { add(legend, "span", null, "key " + kind); legend.append(kind); });
  measureNames();
  draw();
})();
