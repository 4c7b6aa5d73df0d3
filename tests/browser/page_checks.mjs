// Measurements of what a person sees of the page, taken in the page itself.

// Whether the characters of `texts`, found in this order in the element's text, and
// every character after the last of them, are seen in that order: left to right, line
// by line. A right-to-left override that leaks out of a value turns what follows around.
export function seenInOrder(locator, texts) {
  return locator.evaluate((el, texts) => {
    const nodes = [];
    let all = '';
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n; (n = walker.nextNode()); ) {
      if (n.length) nodes.push({ n, at: all.length });
      all += n.data;
    }
    const box = (i) => {
      const { n, at } = nodes.findLast((t) => t.at <= i);
      const range = document.createRange();
      range.setStart(n, i - at);
      range.setEnd(n, i - at + 1);
      return range.getBoundingClientRect();
    };
    const seen = [];
    let from = 0;
    for (const text of texts) {
      const at = all.indexOf(text, from);
      if (at < 0) return `"${text}" is not in "${all}"`;
      for (let i = at; i < at + text.length; i++) seen.push(i);
      from = at + text.length;
    }
    for (let i = from; i < all.length; i++) seen.push(i);
    const chars = seen.filter((i) => all[i].trim()).map((i) => ({ c: all[i], r: box(i) }));
    for (let k = 1; k < chars.length; k++) {
      const [a, b] = [chars[k - 1].r, chars[k].r];
      const sameLine = Math.abs(a.top - b.top) < a.height / 2;
      if (sameLine ? b.left < a.left : b.top < a.top) return `"${chars[k].c}" is seen before "${chars[k - 1].c}" in "${all}"`;
    }
    return 'in order';
  }, texts);
}

// What keeps a person at 1280×800 from a control: every control shown is scrolled into
// view as a browser does it (its own panel first), then must be seen whole and on top,
// with every panel's title and the exchange list still in sight, and the page itself
// never scrolled. Ids must not break across lines where they fit on one.
export function outOfReach(page) {
  return page.evaluate(() => {
    const problems = [];
    const inSight = (el) => {
      const r = el.getBoundingClientRect();
      return r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
    };
    const onTop = (el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return el === hit || el.contains(hit);
    };
    const name = (el) => el.getAttribute('aria-label') || el.labels?.[0]?.firstChild.textContent.trim() || el.textContent.trim();
    if (document.documentElement.scrollHeight > innerHeight) problems.push('the page itself scrolls');
    const titles = [...document.querySelectorAll('.side h2')];
    const list = document.getElementById('rows-scroll');
    const controls = document.querySelectorAll('.bar :is(button, input, select), .journal-head :is(button, input, select), .detail button, .side :is(button, input, select, textarea)');
    for (const control of controls) {
      if (!control.checkVisibility()) continue;
      control.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      if (!inSight(control) || !onTop(control)) problems.push(`${name(control)} is not in sight`);
      for (const title of titles) if (!inSight(title)) problems.push(`reaching ${name(control)} hides "${title.textContent}"`);
      if (!inSight(list) || list.clientHeight < 150) problems.push(`reaching ${name(control)} hides the exchange list`);
    }
    for (const id of document.querySelectorAll('bdi.id')) {
      const lines = new Set([...id.getClientRects()].map((r) => Math.round(r.top)));
      if (lines.size > 1) problems.push(`the id ${id.textContent} is broken across ${lines.size} lines`);
    }
    return problems;
  });
}
