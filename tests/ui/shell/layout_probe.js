// Evaluated in the window's page by the layout GUI test (through the test build's page-script seam);
// its value is a report on the screen shown now:
//   {path, title, signature, scrollTop, problems: [text...]}
// A problem is: a scrolling area of the frame (the document, the screen's column, the navigation)
// that scrolls sideways; an element reaching past the window's edge outside a scrolling area of its
// own within the screen (a table's wrapper, a code block); a page title on more than two lines; a
// title or header action cut off or outside the window; an element wider than its card (outside a
// scrolling area inside the card); anything inside a card that scrolls sideways, or a table wider
// than its card; a select that does not show its chosen option whole; an action in a table's row
// that does not show whole while the table is scrolled to its start.
(() => {
  const W = window.innerWidth;
  const H = window.innerHeight;
  const main = document.querySelector("main");
  const sidebar = document.querySelector("nav.sidebar");
  const problems = [];
  const name = (el) => {
    let s = el.tagName.toLowerCase();
    if (el.id) s += "#" + el.id;
    if (typeof el.className === "string" && el.className.trim() !== "") s += "." + el.className.trim().split(/\s+/).join(".");
    const text = (el.textContent || "").trim().replace(/\s+/g, " ");
    return text ? `${s} "${text.slice(0, 40)}"` : s;
  };
  const px = (n) => Math.round(n * 10) / 10;
  const clipsX = (el) => getComputedStyle(el).overflowX !== "visible";

  // The frame's own scrolling areas scroll up and down only.
  const areas = [
    ["the window", document.scrollingElement || document.documentElement],
    ["the screen's column", main],
    ["the navigation", sidebar],
  ];
  for (const [label, el] of areas) {
    if (el && el.scrollWidth > el.clientWidth + 1) {
      // Named by the outermost elements inside that reach past its right edge.
      const edge = el === areas[0][1] ? W : el.getBoundingClientRect().left + el.clientWidth;
      const wide = [];
      for (const d of el.querySelectorAll("*")) {
        if (d.getBoundingClientRect().right > edge + 1 && !wide.some((w) => w.contains(d))) wide.push(d);
      }
      problems.push(`${label} scrolls sideways: ${el.scrollWidth} px of content in ${el.clientWidth} px; too wide: ` +
        wide.slice(0, 3).map(name).join(", "));
    }
  }

  // Nothing reaches past the window's edges unless a scrolling area inside the screen holds it.
  const heldInside = (el) => {
    for (let a = el.parentElement; a && a !== main && a !== document.body; a = a.parentElement) {
      if (clipsX(a)) return main && main.contains(a);
    }
    return false;
  };
  const reported = new Set();
  for (const el of document.body.querySelectorAll("*")) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const style = getComputedStyle(el);
    if (style.visibility === "hidden" || style.position === "fixed" && r.right <= 0) continue;
    // innerWidth is whole pixels; the window can be a fraction wider (1024 / 1.5).
    if (r.right <= W + 1 && r.left >= -1) continue;
    if (heldInside(el)) continue;
    // One line for the outermost element that overflows; its children overflow with it.
    if ([...reported].some((p) => p.contains(el))) continue;
    reported.add(el);
    problems.push(`${name(el)} reaches past the window: ${px(r.left)}..${px(r.right)} of ${W} px`);
  }

  // The part of an element that its clipping ancestors and the window let show.
  const shown = (el) => {
    const box = { left: 0, top: 0, right: W, bottom: H };
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      const ar = a.getBoundingClientRect();
      if (s.overflowX !== "visible") { box.left = Math.max(box.left, ar.left); box.right = Math.min(box.right, ar.right); }
      if (s.overflowY !== "visible") { box.top = Math.max(box.top, ar.top); box.bottom = Math.min(box.bottom, ar.bottom); }
    }
    return box;
  };
  const fullyShown = (el) => {
    const r = el.getBoundingClientRect();
    const b = shown(el);
    return r.width > 0 && r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5
      && el.scrollWidth <= el.clientWidth + 1;
  };
  const lines = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    return tops.size;
  };

  const h1 = main && main.querySelector("h1");
  if (!h1) problems.push("the screen has no title");
  else {
    if (!fullyShown(h1)) problems.push(`the title ${name(h1)} is cut off or outside the window`);
    const n = lines(h1);
    if (n > 2) problems.push(`the title ${name(h1)} takes ${n} lines`);
  }
  const header = h1 && h1.closest("header");
  const actions = header ? [...header.querySelectorAll("a, button, input, select")] : [];
  for (const el of actions) {
    if (!fullyShown(el)) {
      const r = el.getBoundingClientRect();
      problems.push(`the header action ${name(el)} is cut off or outside the window (${px(r.left)}..${px(r.right)} x ${px(r.top)}..${px(r.bottom)} in ${W}x${H})`);
    }
  }

  // Nothing is wider than its card: an element that reaches past a card's edges outside a scrolling
  // area inside the card (a table's wrapper, a code block) widens the card or is cut by it.
  const heldInCard = (el, card) => {
    for (let a = el.parentElement; a && a !== card; a = a.parentElement) if (clipsX(a)) return true;
    return false;
  };
  for (const card of main ? main.querySelectorAll(".card") : []) {
    const cr = card.getBoundingClientRect();
    if (cr.width === 0) continue;
    const inner = { left: cr.left + card.clientLeft, right: cr.left + card.clientLeft + card.clientWidth };
    const wide = [];
    for (const el of card.querySelectorAll("*")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).position === "fixed") continue;
      if (r.right <= inner.right + 1 && r.left >= inner.left - 1) continue;
      if (heldInCard(el, card) || wide.some((w) => w.contains(el))) continue;
      wide.push(el);
      problems.push(`${name(el)} is wider than its card ${name(card.querySelector("h2") || card)}: ` +
        `${px(r.left)}..${px(r.right)} in ${px(inner.left)}..${px(inner.right)}`);
    }
    // Text too: a long word (an address, a key) that does not break runs out of its box.
    const texts = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
    for (let t = texts.nextNode(); t; t = texts.nextNode()) {
      const el = t.parentElement;
      if (!el || el.closest("select, option") || heldInCard(t, card) || wide.some((w) => w.contains(el)) || t.textContent.trim() === "") continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      const r = range.getBoundingClientRect();
      if (r.width === 0 || (r.right <= inner.right + 1 && r.left >= inner.left - 1)) continue;
      wide.push(el);
      problems.push(`the text "${t.textContent.trim().slice(0, 40)}" of ${name(el)} runs past its card ` +
        `${name(card.querySelector("h2") || card)}: ${px(r.left)}..${px(r.right)} in ${px(inner.left)}..${px(inner.right)}`);
    }
  }

  // Nothing inside a card scrolls sideways: every column of a table and every part of a form can be
  // read as it stands (an area that scrolls sideways hides what lies past its edge, a table's last
  // columns behind the first). A text field keeps its own scrolling.
  for (const card of main ? main.querySelectorAll(".card") : []) {
    const cr = card.getBoundingClientRect();
    if (cr.width === 0) continue;
    const cardName = name(card.querySelector("h2") || card);
    for (const el of card.querySelectorAll("*")) {
      if (el.matches("input, textarea, select") || el.getClientRects().length === 0) continue;
      const ox = getComputedStyle(el).overflowX;
      if ((ox === "auto" || ox === "scroll") && el.scrollWidth > el.clientWidth + 1)
        problems.push(`${name(el)} scrolls sideways inside its card ${cardName}: ${el.scrollWidth} px of content in ${el.clientWidth} px`);
    }
    const inner = { left: cr.left + card.clientLeft, right: cr.left + card.clientLeft + card.clientWidth };
    for (const table of card.querySelectorAll("table")) {
      const r = table.getBoundingClientRect();
      if (r.width === 0) continue;
      if (r.right > inner.right + 1 || r.left < inner.left - 1)
        problems.push(`the table ${table.getAttribute("aria-label") || name(table)} is wider than its card ${cardName}: ` +
          `${px(r.width)} px (${px(r.left)}..${px(r.right)}) in ${px(inner.right - inner.left)} px (${px(inner.left)}..${px(inner.right)})`);
    }
  }

  // A select shows the whole text of its chosen option: on one line within its inner width, or, where
  // it wraps its text, within its inner height.
  for (const select of main ? main.querySelectorAll("select") : []) {
    const option = select.options[select.selectedIndex];
    if (!option || select.getClientRects().length === 0 || option.text.trim() === "") continue;
    const s = getComputedStyle(select);
    const innerWidth = select.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    const innerHeight = select.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom);
    const measure = document.createElement("div");
    for (const k of ["fontFamily", "fontSize", "fontWeight", "fontStyle", "fontStretch", "letterSpacing", "wordSpacing", "lineHeight", "overflowWrap", "wordBreak"])
      measure.style[k] = s[k];
    Object.assign(measure.style, { position: "absolute", left: "0", top: "0", visibility: "hidden", padding: "0", border: "0" });
    measure.textContent = option.text;
    measure.style.whiteSpace = "nowrap";
    measure.style.width = "max-content";
    document.body.appendChild(measure);
    const textWidth = measure.getBoundingClientRect().width;
    measure.style.whiteSpace = s.whiteSpace;
    measure.style.width = `${innerWidth}px`;
    const textHeight = measure.getBoundingClientRect().height;
    measure.remove();
    const wraps = !/^(nowrap|pre)$/.test(s.whiteSpace) && s.textWrap !== "nowrap";
    const cut = wraps ? textHeight > innerHeight + 1 : textWidth > innerWidth + 1;
    if (cut)
      problems.push(`the select ${select.getAttribute("aria-label") || name(select.closest("label") || select)} shows only part of its chosen option ` +
        `"${option.text.trim().slice(0, 60)}": ` + (wraps ? `${px(textHeight)} px of text in ${px(innerHeight)} px` : `${px(textWidth)} px of text in ${px(innerWidth)} px`));
  }

  // Every action in a table's rows shows without scrolling sideways: whole, inside the part of its
  // table's scrolling wrapper shown while the wrapper is at its start, and inside the window.
  const rowActions = main ? main.querySelectorAll("tbody tr a, tbody tr button") : [];
  for (const el of rowActions) {
    const r0 = el.getBoundingClientRect();
    if (r0.width === 0 || r0.height === 0) continue;
    let wrap = null;
    for (let a = el.parentElement; a && a !== main; a = a.parentElement) {
      if (clipsX(a)) { wrap = a; break; }
    }
    const offset = wrap ? wrap.scrollLeft : 0;
    const r = { left: r0.left + offset, right: r0.right + offset };
    const wr = wrap ? wrap.getBoundingClientRect() : null;
    const left = wr ? Math.max(0, wr.left + wrap.clientLeft) : 0;
    const right = wr ? Math.min(W, wr.left + wrap.clientLeft + wrap.clientWidth) : W;
    if (r.left < left - 0.5 || r.right > right + 0.5) {
      const row = el.closest("tr");
      const table = el.closest("table");
      problems.push(`the row action ${name(el)} of ${table && table.getAttribute("aria-label") || "a table"} ` +
        `(row ${name(row.querySelector("th") || row)}) is not in view without scrolling sideways: ` +
        `${px(r.left)}..${px(r.right)} where ${px(left)}..${px(right)} shows`);
    }
  }

  // What the screen looks like in numbers: equal twice in a row means it has settled.
  const signature = [W, H, main ? main.scrollHeight : 0, main ? main.scrollWidth : 0,
    document.body.querySelectorAll("*").length, h1 ? h1.textContent : ""].join("|");
  // Where each navigation entry sits in the navigation's content: selecting a screen moves none of them.
  // (Measured from the content's top, not through scrollTop: the column scrolls a selected entry into
  // view, and at a zoomed text size its scroll position lands on whole device pixels only.)
  const navTop = sidebar && sidebar.firstElementChild ? sidebar.firstElementChild.getBoundingClientRect().top : 0;
  const navPlaces = sidebar
    ? [...sidebar.querySelectorAll("a")].map((a) => {
        const r = a.getBoundingClientRect();
        return `${a.getAttribute("href")}@${px(r.top - navTop)}+${px(r.height)}`;
      })
    : [];
  return {
    path: location.pathname,
    navPlaces,
    title: h1 ? h1.textContent.trim() : null,
    actions: actions.length,
    signature,
    scrollTop: Math.max(main ? main.scrollTop : 0, (document.scrollingElement || document.documentElement).scrollTop),
    problems,
  };
})()
