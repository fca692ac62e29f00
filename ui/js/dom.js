// Small helpers for building the page. Text always goes in through textContent (never as
// HTML), because package names and descriptions come from repositories outside our control.

const SVG_NS = 'http://www.w3.org/2000/svg';

/**
 * Creates an element. `attrs` keys: class, text, dataset, style, on<Event> handlers, aria-*,
 * boolean properties (disabled, checked, hidden) and plain attributes. Children may be nodes,
 * strings (added as text) or nested arrays; null and false are skipped.
 */
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = String(value);
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key === 'style') Object.assign(el.style, value);
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2).toLowerCase(), value);
    else if (key === 'disabled' || key === 'checked' || key === 'hidden' || key === 'value' || key === 'indeterminate') el[key] = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

export function append(parent, ...children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return parent;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function replaceChildren(el, ...children) {
  clear(el);
  return append(el, children);
}

// Icon shapes on a 24×24 grid, drawn with strokes; each entry is a list of SVG path data.
const ICONS = {
  box: ['M3 7.5 12 3l9 4.5v9L12 21l-9-4.5z', 'M3 7.5 12 12l9-4.5', 'M12 12v9'],
  layers: ['M12 3 2 8l10 5 10-5z', 'M2 13l10 5 10-5', 'M2 17.5l10 5 10-5'],
  check: ['M5 12.5 10 17 19 7'],
  x: ['M6 6l12 12', 'M18 6 6 18'],
  search: ['M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13z', 'M15.5 15.5 21 21'],
  refresh: ['M20 11a8 8 0 0 0-14.5-4.5L4 8', 'M4 3v5h5', 'M4 13a8 8 0 0 0 14.5 4.5L20 16', 'M20 21v-5h-5'],
  download: ['M12 3v12', 'M7 10l5 5 5-5', 'M4 19h16'],
  upload: ['M12 17V5', 'M7 10l5-5 5 5', 'M4 19h16'],
  stop: ['M7 7h10v10H7z'],
  folder: ['M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z'],
  folderOpen: ['M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h7.5A1.5 1.5 0 0 1 20 8.5V10', 'M3 18l2.5-7h16L19 18z'],
  trash: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13', 'M10 11v6', 'M14 11v6'],
  sliders: ['M4 6h10', 'M18 6h2', 'M4 12h4', 'M12 12h8', 'M4 18h12', 'M20 18h0', 'M16 4v4', 'M10 10v4', 'M18 16v4'],
  info: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 11v6', 'M12 7.5v.5'],
  alert: ['M12 4 2.5 20h19z', 'M12 10v4.5', 'M12 17.5v.5'],
  monitor: ['M3 5h18v11H3z', 'M8 20h8', 'M12 16v4'],
  plug: ['M9 3v5', 'M15 3v5', 'M6 8h12v3a6 6 0 0 1-12 0z', 'M12 17v4'],
  plus: ['M12 5v14', 'M5 12h14'],
  chevronLeft: ['M15 5l-7 7 7 7'],
  chevronRight: ['M9 5l7 7-7 7'],
  link: ['M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1'],
  terminal: ['M3 5h18v14H3z', 'M7 9l3 3-3 3', 'M12 15h5'],
  tag: ['M3 12V3h9l9 9-9 9z', 'M7.5 7.5h.01'],
  broom: ['M14 3l-4 9', 'M6 12h8l2 9H4z', 'M8 16v5', 'M12 16v5'],
  globe: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M3 12h18', 'M12 3c3 3.5 3 14.5 0 18', 'M12 3c-3 3.5-3 14.5 0 18'],
  keyboard: ['M2 6h20v12H2z', 'M6 10h.01', 'M10 10h.01', 'M14 10h.01', 'M18 10h.01', 'M7 14h10'],
  menu: ['M4 6h16', 'M4 12h16', 'M4 18h16'],
  listCheck: ['M10 6h11', 'M10 12h11', 'M10 18h11', 'M3 6l1.5 1.5L7 5', 'M3 12l1.5 1.5L7 11', 'M3 18l1.5 1.5L7 17'],
  arrowUpCircle: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M8 12l4-4 4 4', 'M12 8v8'],
  hardDrive: ['M3 13l3-8h12l3 8v6H3z', 'M3 13h18', 'M7 16.5h.01'],
  tree: ['M6 3v18', 'M6 8h6', 'M6 15h6', 'M12 6h8v4h-8z', 'M12 13h8v4h-8z'],
};

/** An inline SVG icon, hidden from assistive technology (its button carries the label). */
export function icon(name, { size = 18, className = '' } = {}) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.8');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('class', `icon ${className}`.trim());
  for (const d of ICONS[name] || ICONS.box) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

/** A button with an optional icon; `label` is the visible text (or the aria-label when iconOnly). */
export function button(label, { iconName, variant = 'secondary', onClick, iconOnly = false, title, type = 'button', disabled, attrs = {} } = {}) {
  const btn = h('button', {
    type,
    class: `btn btn-${variant}${iconOnly ? ' btn-icon' : ''}`,
    onClick,
    disabled,
    title: title || (iconOnly ? label : undefined),
    'aria-label': iconOnly ? label : undefined,
    ...attrs,
  });
  if (iconName) btn.append(icon(iconName, { size: iconOnly ? 18 : 16 }));
  if (!iconOnly) btn.append(h('span', { text: label }));
  return btn;
}

/** Runs `task` with the button disabled and marked busy, so double clicks start nothing twice. */
export async function withBusy(btn, task) {
  if (!btn) return task();
  const wasDisabled = btn.disabled;
  btn.disabled = true;
  btn.setAttribute('aria-busy', 'true');
  btn.classList.add('is-busy');
  try {
    return await task();
  } finally {
    btn.disabled = wasDisabled;
    btn.removeAttribute('aria-busy');
    btn.classList.remove('is-busy');
  }
}

/** A progress bar with an accessible name; returns {el, set(percent|null), label}. */
export function progressBar(labelText, { small = false } = {}) {
  const fill = h('div', { class: 'progress-fill' });
  const el = h('div', {
    class: `progress${small ? ' progress-small' : ''}`,
    role: 'progressbar',
    'aria-label': labelText,
    'aria-valuemin': '0',
    'aria-valuemax': '100',
  }, fill);
  return {
    el,
    set(percent) {
      if (percent === null || percent === undefined || Number.isNaN(percent)) {
        el.classList.add('is-indeterminate');
        el.removeAttribute('aria-valuenow');
        fill.style.width = '';
        return;
      }
      const clamped = Math.max(0, Math.min(100, Math.round(percent)));
      el.classList.remove('is-indeterminate');
      el.setAttribute('aria-valuenow', String(clamped));
      el.setAttribute('aria-valuetext', `${clamped} %`);
      fill.style.width = `${clamped}%`;
    },
    setLabel(text) {
      el.setAttribute('aria-label', text);
    },
  };
}

export function debounce(fn, wait) {
  let timer = null;
  const debounced = (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), wait);
  };
  debounced.cancel = () => clearTimeout(timer);
  return debounced;
}

export function plural(count, one, many = `${one}s`) {
  return `${count} ${count === 1 ? one : many}`;
}

const SIZE_UNITS = { b: 1, byte: 1, bytes: 1, kb: 1e3, mb: 1e6, gb: 1e9, tb: 1e12 };

/**
 * A size in the browser's language, always the same way: "772 B", "1.5 kB", "12 MB". Takes a
 * number of bytes or one of the server's size texts ("772 bytes", "0 Bytes", "12 KB").
 */
export function formatSize(value) {
  let bytes = typeof value === 'number' ? value : NaN;
  if (typeof value === 'string') {
    const match = /^\s*([\d.]+)\s*([a-z]*)\s*$/i.exec(value);
    if (!match) return value;
    bytes = Number(match[1]) * (SIZE_UNITS[match[2].toLowerCase() || 'b'] || NaN);
  }
  if (!Number.isFinite(bytes)) return value === undefined || value === null ? '' : String(value);
  const units = [['B', 1], ['kB', 1e3], ['MB', 1e6], ['GB', 1e9], ['TB', 1e12]];
  let [unit, divisor] = units[0];
  for (const candidate of units) if (bytes >= candidate[1]) [unit, divisor] = candidate;
  const amount = bytes / divisor;
  const digits = divisor === 1 || amount >= 100 ? 0 : 1;
  return `${new Intl.NumberFormat(undefined, { maximumFractionDigits: digits }).format(amount)} ${unit}`;
}

/**
 * A date in the browser's language. Takes an ISO text or the project files' "MM/DD/YY HH:MM:SS";
 * any other text is given back as it is.
 */
export function formatDate(value) {
  const text = String(value || '').trim();
  if (!text) return '';
  let date = null;
  const us = /^(\d{2})\/(\d{2})\/(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(text);
  if (us) {
    const [, month, day, year, hours, minutes, seconds] = us.map(Number);
    date = new Date(2000 + year, month - 1, day, hours, minutes, seconds);
  } else if (/^\d{4}-\d{2}-\d{2}/.test(text)) {
    date = new Date(text);
  }
  if (!date || Number.isNaN(date.getTime())) return text;
  return new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

/** "default_downloader" → "Default downloader". */
export function humanizeKey(key) {
  const text = String(key).replace(/[_-]+/g, ' ').trim();
  return text.charAt(0).toUpperCase() + text.slice(1);
}

/** Accepts only http(s) addresses for links built from server data. */
export function safeHttpUrl(value) {
  if (typeof value !== 'string') return null;
  try {
    const url = new URL(value);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch (_) {
    return null;
  }
}
