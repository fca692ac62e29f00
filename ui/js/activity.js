// The strip of task cards above every view: one card per running or recently ended job,
// with its progress bars, the current item, the transfer rate, a stop button for downloads
// and, at the end, the job's result with the items that succeeded or failed.
import { h, icon, button, progressBar, replaceChildren, plural, withBusy, formatSize } from './dom.js';
import { api, isTrue } from './api.js';
import { JOB_KINDS, allJobs, onJobsChange, dismiss, dismissFinished } from './jobs.js';
import { toast, showError, dismissToasts } from './ui.js';
import { showLog, logKindOf, withoutLogPath } from './logs.js';

const AUTO_DISMISS_MS = 8000;
const autoDismissTimers = new Map();
let container = null;
const expanded = new Set();

export function mountActivity(el) {
  container = el;
  const phases = new Map();
  onJobsChange((kind, job) => {
    scheduleAutoDismiss(kind, job);
    const ended = (job.phase === 'done' || job.phase === 'failed') && phases.get(kind) !== job.phase;
    phases.set(kind, job.phase);
    // The start message would contradict the result that now shows.
    if (ended) dismissToasts(kind);
    render();
    if (ended && job.phase === 'failed') {
      const failedCard = container.querySelector(`.job-card[data-job="${kind}"]`);
      if (failedCard) failedCard.scrollIntoView({ block: 'nearest' });
    }
  });
  render();
}

// Successful scans follow every download and install; their card goes away by itself.
// Other successful cards stay a little longer; failures stay until dismissed.
function scheduleAutoDismiss(kind, job) {
  clearTimeout(autoDismissTimers.get(kind));
  if (job.phase === 'done') {
    const delay = kind === 'scan' ? AUTO_DISMISS_MS : AUTO_DISMISS_MS * 4;
    autoDismissTimers.set(kind, setTimeout(() => dismiss(kind), delay));
  }
}

function render() {
  if (!container) return;
  const active = (job) => job.phase === 'pending' || job.phase === 'running' || job.phase === 'finishing';
  const visible = allJobs().filter((job) => job.phase !== 'idle')
    .sort((a, b) => (active(b) - active(a)) || (b.startedAt - a.startedAt));
  container.hidden = visible.length === 0;
  // Only the newest result is shown whole; older ones shrink to their title line.
  const finished = visible.filter((job) => !active(job));
  const cards = visible.map((job) => card(job, { compact: !active(job) && job !== finished[0] }));
  if (finished.length > 1) {
    cards.push(h('div', { class: 'activity-footer' },
      button(`Dismiss ${finished.length} results`, { iconName: 'x', variant: 'ghost', onClick: () => dismissFinished() })));
  }
  replaceChildren(container, cards);
}

// Where no terminal window, pkexec or browser terminal can ask for the password, the user
// runs the script as root: the command is shown whole, to be copied into a root shell.
function rootCommandBlock(command) {
  const code = h('code', { class: 'root-command-text', text: command });
  const copy = button('Copy the command', {
    iconName: 'terminal',
    onClick: async () => {
      try {
        await navigator.clipboard.writeText(command);
        copy.querySelector('span').textContent = 'Copied';
      } catch {
        // Without clipboard access the text is selected for the user to copy.
        getSelection().selectAllChildren(code);
      }
    },
  });
  return h('div', { class: 'root-command', role: 'note' },
    h('p', { text: 'Nothing on this computer can ask for the superuser password. Run this command as root in a terminal (or a text console); the installation goes on once it has run:' }),
    h('pre', {}, code),
    copy);
}

function card(job, { compact = false } = {}) {
  const info = JOB_KINDS[job.kind];
  const running = job.phase === 'pending' || job.phase === 'running' || job.phase === 'finishing';
  const failed = job.phase === 'failed';
  const stopped = Boolean(job.result && job.result.stopped);
  const stateClass = running ? 'is-running' : failed ? 'is-failed' : stopped ? 'is-stopped' : 'is-done';
  const title = running ? info.title : finishedTitle(job, failed);

  const head = h('div', { class: 'job-head' },
    h('span', { class: 'job-icon' }, icon(running ? info.icon : failed ? 'alert' : stopped ? 'stop' : 'check')),
    h('div', { class: 'job-title-block' },
      h('h3', { class: 'job-title', text: title }),
      h('p', { class: 'job-subtitle', text: subtitle(job, running) })),
    actionsFor(job, running));

  const children = [head];
  if (job.warning && !compact) children.push(h('p', { class: 'job-warning', role: 'note', text: job.warning }));
  if (job.rootCommand && running && !compact) children.push(rootCommandBlock(job.rootCommand));
  if (compact) {
    return h('article', { class: `job-card is-compact ${stateClass}`, 'aria-label': title, dataset: { job: job.kind, phase: job.phase } }, children);
  }
  if (running) {
    const overall = progressBar(`${info.title}: overall progress`);
    overall.set(job.phase === 'pending' && job.percent === null ? null : job.percent);
    children.push(h('div', { class: 'job-progress' },
      overall.el,
      h('span', { class: 'job-percent', text: job.percent === null ? '' : `${Math.floor(job.percent)} %` })));
    if (job.kind === 'packageDownload' || job.kind === 'repositoryDownload') {
      const figures = overallFigures(job);
      if (figures) children.push(h('p', { class: 'job-figures', text: figures }));
      for (const item of runningItems(job)) {
        const itemBar = progressBar(`Progress of ${item.name}`, { small: true });
        itemBar.set(item.percent);
        children.push(h('div', { class: 'job-item', dataset: { item: item.name } },
          h('div', { class: 'job-item-line' },
            h('span', { class: 'job-item-name', text: item.name }),
            h('span', { class: 'job-item-meta', text: item.meta })),
          itemBar.el));
      }
    }
  } else if (job.result) {
    children.push(h('p', { class: `job-result ${failed ? 'text-danger' : stopped ? 'muted' : 'text-success'}`, text: withoutLogPath(job.result.message) }));
    if (job.result.note) children.push(h('p', { class: 'job-result muted', text: job.result.note }));
    const logKind = logKindOf(job.kind);
    if (logKind) {
      children.push(h('div', { class: 'job-log-actions' },
        button(job.kind === 'install' ? 'Show the installation log' : 'Show the update log', { iconName: 'terminal', variant: failed ? 'secondary' : 'ghost', onClick: () => showLog(logKind) })));
    }
  }
  if (job.items.size > 1 || (job.result && ((job.result.failed || []).length || (job.result.succeeded || []).length))) {
    children.push(itemsSection(job, running));
  }
  return h('article', { class: `job-card ${stateClass}`, 'aria-label': title, dataset: { job: job.kind, phase: job.phase } }, children);
}

const FINISHED_TITLES = {
  scan: ['Scan finished', 'Scan failed', 'Scan failed'],
  repositoryDownload: ['Package lists updated', 'Some package lists could not be downloaded', 'The package lists could not be downloaded'],
  packageDownload: ['Download finished', 'Download finished with failures', 'Download failed'],
  install: ['Installation finished', 'Installation failed', 'Installation failed'],
  updateProject: ['Project updated', 'Project update failed', 'Project update failed'],
  updateSystem: ['System updated', 'System update failed', 'System update failed'],
};

function finishedTitle(job, failed) {
  if (job.result && job.result.stopped) return job.kind === 'repositoryDownload' ? 'List download stopped' : 'Download stopped';
  const [done, partly, none] = FINISHED_TITLES[job.kind];
  if (!failed) return done;
  const succeeded = (job.result && job.result.succeeded) || [];
  return succeeded.length ? partly : none;
}

function subtitle(job, running) {
  if (job.phase === 'pending') return 'Starting…';
  if (job.kind === 'scan') return running ? (job.message || 'Reading package lists…') : '';
  if (job.kind === 'packageDownload') {
    // Several items run at once: the figures line counts them, not one item's position.
    const main = job.mainPackage ? `${job.mainPackage} and what it needs` : '';
    return [main, running && job.items.size <= 1 ? job.position : ''].filter(Boolean).join(' · ');
  }
  if (job.kind === 'repositoryDownload') return running ? 'Downloading the repositories’ package lists' : '';
  if (job.kind === 'install') return running ? 'Follow the terminal window on this computer; it may ask for your password.' : '';
  if (job.kind === 'updateProject') return running ? 'Copying this computer’s package state into the project' : '';
  if (job.kind === 'updateSystem') return running ? 'Copying the project’s package lists into this computer' : '';
  return '';
}

// A rate as the server writes it ("2 MB/s", "512 bytes/s") in the page's one size format.
function formatRate(text) {
  const value = String(text || '').trim();
  if (!value) return '';
  const bare = value.replace(/\/s$/, '');
  const size = formatSize(bare);
  return size === bare && !/^\d/.test(bare) ? value : `${size}/s`;
}

function formatSecondsLeft(seconds) {
  if (!(seconds > 0)) return '';
  if (seconds < 60) return `about ${seconds} s left`;
  const minutes = Math.round(seconds / 60);
  return minutes < 60 ? `about ${minutes} min left` : `about ${Math.floor(minutes / 60)} h ${minutes % 60} min left`;
}

/** The whole job in one line: items ended of all, bytes of all, the rate, the time left. */
function overallFigures(job) {
  const count = job.items.size;
  const ended = [...job.items.values()].filter((entry) => entry.state === 'finished' || entry.state === 'failed').length;
  const noun = job.kind === 'repositoryDownload' ? 'lists' : 'packages';
  const parts = [];
  if (count > 1) parts.push(`${Math.max(ended, job.succeeded + job.failed)} of ${count} ${noun} done`);
  if (job.bytesTotal > 0) parts.push(`${formatSize(job.bytesDone)} of ${formatSize(job.bytesTotal)}`);
  if (job.bytesPerSecond >= 0 && job.bytesTotal > 0) parts.push(`${formatSize(job.bytesPerSecond)}/s`);
  else if (job.rate) parts.push(formatRate(job.rate));
  const left = formatSecondsLeft(job.secondsLeft);
  if (left) parts.push(left);
  if (job.failed > 0) parts.push(`${job.failed} failed`);
  return parts.join(' · ');
}

/**
 * The items being fetched now, each with its own figures. Servers that say what each item does
 * name every running one; with older ones (or from polling) the current item stands alone.
 */
function runningItems(job) {
  const running = [...job.items].filter(([, entry]) => entry.state === 'active' || entry.state === 'retrying');
  if (running.length && [...job.items.values()].some((entry) => entry.bytesTotal !== undefined)) {
    return running.map(([name, entry]) => ({
      name,
      percent: entry.percent,
      meta: [
        entry.state === 'retrying' ? 'Trying again' : '',
        `${entry.percent || 0} %`,
        entry.bytesTotal > 0 ? `${formatSize(entry.bytesDone || 0)} of ${formatSize(entry.bytesTotal)}` : formatSize(entry.size || ''),
        formatRate(entry.rate),
      ].filter(Boolean).join(' · '),
    }));
  }
  if (!job.item) return [];
  return [{
    name: job.item,
    percent: job.itemPercent,
    meta: [job.itemPercent !== null ? `${job.itemPercent} %` : '', formatSize(job.itemSize || ''), formatRate(job.rate)].filter(Boolean).join(' · '),
  }];
}

function actionsFor(job, running) {
  const box = h('div', { class: 'job-actions' });
  if (running && (job.kind === 'packageDownload' || job.kind === 'repositoryDownload') && job.phase !== 'finishing') {
    const stop = button('Stop', {
      iconName: 'stop',
      variant: 'danger-soft',
      title: 'Stop the download after the current file',
      onClick: () => withBusy(stop, async () => {
        try {
          const answer = await api.stopDownload();
          if (answer && isTrue(answer.success)) toast('Stopping the download…', 'info');
          else toast('No download is running any more.', 'info');
        } catch (error) {
          showError(error);
        }
      }),
    });
    box.append(stop);
  }
  if (!running) {
    box.append(button('Dismiss', { iconName: 'x', iconOnly: true, variant: 'ghost', onClick: () => dismiss(job.kind) }));
  }
  return box;
}

function itemsSection(job, running) {
  const key = job.kind;
  const entries = itemEntries(job);
  const noun = job.kind === 'repositoryDownload' ? 'list' : 'package';
  const open = expanded.has(key);
  // A stopped job's unfetched items are no failures: they wait for the next download.
  const failedEntries = running || (job.result && job.result.stopped) ? [] : entries.filter((entry) => entry.state === 'failed');
  const toggle = h('button', {
    type: 'button',
    class: 'job-items-toggle',
    'aria-expanded': String(open),
    onClick: () => {
      if (open) expanded.delete(key);
      else expanded.add(key);
      render();
    },
  }, icon(open ? 'chevronLeft' : 'chevronRight', { size: 14, className: open ? 'rot-90' : '' }),
  h('span', { text: open ? `Hide the ${plural(entries.length, noun)}` : running ? `Show the ${plural(entries.length, noun)}` : `Show all: ${summaryOf(job)}` }));
  const block = h('div', { class: 'job-items-block' });
  // The failures of a finished job are listed without asking; the rest behind the toggle.
  if (failedEntries.length && !open) {
    block.append(h('ul', { class: 'job-items', tabindex: '0', 'aria-label': `${noun}s not downloaded` }, failedEntries.map((entry) => itemRow(entry))));
  }
  block.append(toggle);
  if (open) block.append(h('ul', { class: 'job-items', tabindex: '0', 'aria-label': `Every ${noun}` }, entries.map((entry) => itemRow(entry))));
  return block;
}

function summaryOf(job) {
  const succeeded = (job.result && job.result.succeeded) || [];
  const failed = (job.result && job.result.failed) || [];
  const noun = job.kind === 'repositoryDownload' ? 'list' : 'package';
  const parts = [];
  if (succeeded.length) parts.push(`${plural(succeeded.length, noun)} downloaded`);
  if (failed.length) parts.push(job.result.stopped ? `${failed.length} to resume` : `${failed.length} failed or not reached`);
  return parts.join(', ') || 'Details';
}

function itemEntries(job) {
  const byName = new Map();
  for (const [name, entry] of job.items) byName.set(name, { name, ...entry, error: entry.error || '' });
  if (job.result) {
    for (const item of job.result.succeeded || []) {
      byName.set(item.name, { ...(byName.get(item.name) || {}), name: item.name, state: 'finished', percent: 100, size: item.size || (byName.get(item.name) || {}).size || '', error: '', trust: trustText(item) });
    }
    for (const item of job.result.failed || []) {
      const previous = byName.get(item.name) || {};
      byName.set(item.name, { ...previous, name: item.name, state: 'failed', size: item.size || previous.size || '', error: item.error_message || '', retryReason: item.retry_reason || previous.retryReason || '', trust: trustText(item) });
    }
  }
  return [...byName.values()];
}

// A package list's trust as the server tells it: verified (by which key), trusted by option, or failed and why.
const TRUST_TEXT = { verified: 'Verified', trusted: 'Trusted by option', failed: 'Not verified', unverified: 'Not verified', missing: 'No list' };
function trustText(item) {
  if (!item || !item.trust) return '';
  const label = TRUST_TEXT[item.trust] || item.trust;
  // A failed list's reason is its error already.
  if (item.trust === 'failed') return label;
  return item.trust_detail ? `${label}: ${item.trust_detail}` : label;
}

const ITEM_STATE_TEXT = {
  waiting: 'Waiting',
  active: 'Downloading',
  retrying: 'Trying again',
  ended: 'Ended',
  finished: 'Done',
  failed: 'Failed',
};

function itemRow(entry) {
  const bar = progressBar(`Progress of ${entry.name}`, { small: true });
  bar.set(entry.percent || 0);
  const stopped = entry.state === 'failed' && /^Stopped/.test(entry.error || '');
  const stateText = stopped ? (entry.percent > 0 ? `Stopped at ${entry.percent} %` : 'Not started')
    : entry.state === 'failed' && !entry.error ? 'Not downloaded' : (ITEM_STATE_TEXT[entry.state] || '');
  return h('li', { class: `job-item-row state-${stopped ? 'stopped' : entry.state}${entry.state === 'failed' && !entry.error ? ' not-reached' : ''}` },
    h('span', { class: 'job-item-name', text: entry.name }),
    h('span', { class: 'job-item-state', text: stateText }),
    h('span', { class: 'job-item-size', text: formatSize(entry.size || '') }),
    bar.el,
    entry.error && !stopped ? h('span', { class: 'job-item-error', text: entry.error }) : null,
    entry.retryReason && entry.retryReason !== entry.error ? h('span', { class: 'job-item-error', text: `Tried again after: ${entry.retryReason}` }) : null,
    entry.trust ? h('span', { class: 'job-item-trust', text: entry.trust }) : null);
}
