// The installation and system-update logs, read from the server and shown in a dialog, and the
// job messages with the log's local path taken out (the page offers the log itself instead).
import { h } from './dom.js';
import { api } from './api.js';
import { openDialog, messageOf } from './ui.js';

const LOG_KINDS = { install: 'install', updateSystem: 'update-system' };
const LOG_TITLES = { install: 'Installation log', 'update-system': 'System update log' };

/** The server's log type of a job kind, or null when the job writes no log. */
export function logKindOf(jobKind) {
  return LOG_KINDS[jobKind] || null;
}

/**
 * A job message without the sentence that points at a file on the server's disk
 * ("See /…/install-log.txt file for details."): the page has a button for the log.
 */
export function withoutLogPath(message) {
  return String(message || '').replace(/\s*See \S*\/[^\s]*\.txt file for details\.?/g, '').trim()
    || String(message || '');
}

/** Opens a dialog with the log's text (its last part when long). */
export function showLog(type) {
  return openDialog({
    title: LOG_TITLES[type] || 'Log',
    size: 'large',
    build(body) {
      const slot = h('div', { class: 'log-slot' }, h('p', { class: 'muted', role: 'status', text: 'Reading the log…' }));
      body.append(slot);
      api.getLog(type).then((answer) => {
        const parts = [];
        if (answer.truncated) parts.push(h('p', { class: 'muted', text: 'The log is long: its last part is shown.' }));
        parts.push(h('pre', { class: 'log-text', tabindex: '0', 'aria-label': LOG_TITLES[type], text: answer.text || '(The log is empty.)' }));
        slot.replaceChildren(...parts);
        const pre = slot.querySelector('pre');
        pre.scrollTop = pre.scrollHeight;
      }, (error) => {
        slot.replaceChildren(h('p', { role: 'alert', text: messageOf(error) }));
      });
    },
    actions: [{ label: 'Close', value: undefined, autofocus: true }],
  });
}
