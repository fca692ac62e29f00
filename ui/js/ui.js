// Notifications and dialogs shared by every view.
import { h, icon, button, clear, formatSize } from './dom.js';
import { CommandError, NetworkError } from './api.js';

const TOAST_KINDS = { success: 'check', info: 'info', error: 'alert', warning: 'alert' };

/**
 * Shows a short message in the strip at the bottom of the page; errors stay until dismissed or
 * replaced. A `group` (a job kind) lets the job's end take its start message away.
 */
export function toast(message, kind = 'info', { timeout, group } = {}) {
  const region = document.getElementById('toasts');
  if (!region) return;
  // The message slides out clipped, never faded: its text keeps its full contrast to the end.
  const close = () => {
    if (!el.isConnected) return;
    el.classList.add('is-leaving');
    setTimeout(() => el.remove(), 180);
  };
  const el = h('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status', dataset: group ? { group } : {} },
    icon(TOAST_KINDS[kind] || 'info'),
    h('div', { class: 'toast-text', text: message }),
    button('Dismiss', { iconName: 'x', iconOnly: true, variant: 'ghost', onClick: close }));
  region.append(el);
  // One message at a time: the strip takes one line of the page, not the table's rows.
  while (region.children.length > 1) region.firstElementChild.remove();
  const delay = timeout ?? (kind === 'error' ? 12000 : 4500);
  if (delay > 0) setTimeout(close, delay);
}

/** Removes the messages of a group at once (a job's "started" once its result shows). */
export function dismissToasts(group) {
  const region = document.getElementById('toasts');
  if (!region) return;
  for (const el of [...region.children]) if (el.dataset.group === group) el.remove();
}

/** Turns any failure into a readable message for the user. */
export function messageOf(error) {
  if (error instanceof CommandError || error instanceof NetworkError) return error.message;
  if (error && typeof error.message === 'string' && error.message) return `Something went wrong: ${error.message}`;
  return 'Something went wrong.';
}

export function showError(error) {
  console.warn(error);
  toast(messageOf(error), 'error');
}

/** Runs an action and shows its failure as a message; resolves to undefined on failure. */
export async function attempt(task) {
  try {
    return await task();
  } catch (error) {
    showError(error);
    return undefined;
  }
}

let dialogCounter = 0;

/**
 * Opens a modal dialog. `build(body, close)` fills the body; `actions` are buttons for the
 * footer, each {label, variant, iconName, onClick(close, btn)}. Resolves with the value given
 * to close() (undefined when dismissed with Escape or the close button).
 */
export function openDialog({ title, description, build, actions = [], size = 'medium', initialFocus }) {
  return new Promise((resolve) => {
    const id = `dialog-${++dialogCounter}`;
    const dialog = h('dialog', { class: `dialog dialog-${size}`, 'aria-labelledby': `${id}-title` });
    const previousFocus = document.activeElement;
    let result;
    const close = (value) => {
      result = value;
      dialog.close();
    };
    const header = h('header', { class: 'dialog-header' },
      h('h2', { id: `${id}-title`, class: 'dialog-title', text: title }),
      button('Close', { iconName: 'x', iconOnly: true, variant: 'ghost', onClick: () => close(undefined) }));
    const body = h('div', { class: 'dialog-body', tabindex: '0' });
    if (description) {
      body.append(h('p', { class: 'dialog-description', id: `${id}-desc`, text: description }));
      dialog.setAttribute('aria-describedby', `${id}-desc`);
    }
    const footer = h('footer', { class: 'dialog-footer' });
    dialog.append(header, body, footer);
    const setActions = (list) => {
      clear(footer);
      for (const action of list) {
        const btn = button(action.label, {
          iconName: action.iconName,
          variant: action.variant || 'secondary',
          disabled: action.disabled,
          attrs: action.autofocus ? { autofocus: true } : {},
          onClick: () => action.onClick ? action.onClick(close, btn) : close(action.value),
        });
        footer.append(btn);
      }
    };
    setActions(actions);
    dialog.addEventListener('close', () => {
      dialog.remove();
      if (previousFocus && typeof previousFocus.focus === 'function' && document.contains(previousFocus)) {
        // Without scrolling: what showed meanwhile (a failed job's card brought into sight) stays in sight.
        previousFocus.focus({ preventScroll: true });
      }
      resolve(result);
    });
    // A click on the backdrop (outside the dialog box) dismisses it.
    dialog.addEventListener('mousedown', (event) => {
      if (event.target === dialog) close(undefined);
    });
    document.body.append(dialog);
    if (build) build(body, close, setActions);
    dialog.showModal();
    const focusTarget = initialFocus ? dialog.querySelector(initialFocus) : dialog.querySelector('[autofocus]');
    if (focusTarget) focusTarget.focus();
  });
}

/** A yes/no question; resolves true when confirmed. */
export async function confirmDialog({ title, message, confirmLabel = 'Continue', danger = false, details }) {
  const answer = await openDialog({
    title,
    size: 'small',
    build(body) {
      body.append(h('p', { text: message }));
      if (details) body.append(details);
    },
    actions: [
      { label: 'Cancel', value: false },
      { label: confirmLabel, value: true, variant: danger ? 'danger' : 'primary', autofocus: true },
    ],
  });
  return answer === true;
}

/** A small table of package objects (name, version, section, size), used in dialogs. */
export function packageMiniTable(packages, { caption, emptyText }) {
  if (!packages.length) {
    return h('p', { class: 'muted empty-inline', text: emptyText });
  }
  const rows = packages.map((pkg) => h('tr', {},
    h('td', { class: 'cell-name' }, h('span', { class: 'pkg-name', text: pkg.name })),
    h('td', { class: 'cell-version', text: pkg.version || '' }),
    h('td', { class: 'cell-section', text: pkg.section || '' }),
    h('td', { class: 'cell-size num', text: formatSize(pkg.size_bytes ?? pkg.size) })));
  return h('div', { class: 'table-scroll table-scroll-short', tabindex: '0' },
    h('table', { class: 'table table-compact' },
      h('caption', { class: 'sr-only', text: caption }),
      h('thead', {}, h('tr', {},
        h('th', { scope: 'col', text: 'Package' }),
        h('th', { scope: 'col', text: 'Version' }),
        h('th', { scope: 'col', text: 'Section' }),
        h('th', { scope: 'col', class: 'num', text: 'Size' }))),
      h('tbody', {}, rows)));
}
