// Follows the server's long operations. Events from the channel drive the progress bars; when
// the channel is down, the status command is polled instead. Both sources only change status
// flags here, and one place turns a flag going from running to idle into "the job ended",
// fetches the job's result and tells the page, so each end is handled exactly once.
import { api, isTrue } from './api.js';
import { state, emit } from './store.js';

export const JOB_KINDS = {
  scan: { flag: 'repository_scanning', title: 'Scanning repositories', icon: 'refresh' },
  repositoryDownload: { flag: 'repository_downloading', title: 'Updating package lists', icon: 'globe' },
  packageDownload: { flag: 'package_downloading', title: 'Downloading packages', icon: 'download' },
  install: { flag: 'package_installing', title: 'Installing packages', icon: 'box' },
  updateProject: { flag: 'project_updating', title: 'Updating the project', icon: 'folder' },
  updateSystem: { flag: 'system_updating', title: 'Updating the system', icon: 'monitor' },
};

// A job started from this page whose flag polling has not yet shown as set is taken as
// finished after this long (it can start and end between two polls).
const PENDING_GRACE_MS = 3000;
const POLL_FAST_MS = 1500;
const POLL_SLOW_MS = 10000;

function newJob(kind) {
  return {
    kind,
    phase: 'idle', // idle | pending | running | done | failed
    message: '',
    percent: null,
    item: '',
    itemPercent: null,
    itemSize: '',
    rate: '',
    running: 0, // items being downloaded at once
    secondsLeft: -1, // until the whole download ends; -1 while unknown
    position: '',
    items: new Map(), // per-item progress of package and repository downloads: name → {percent, size, state, error, retryReason}
    result: null, // {ok, message, succeeded: [...], failed: [...]}
    failureMessage: '',
    warning: '', // what the server said to heed before the job ran (lists nothing vouches for)
    rootCommand: '', // what the user must run as root, where nothing here can ask for the password
    pendingSince: 0,
    startedAt: 0,
    mainPackage: '',
    bytesDone: 0, // the sums over every item of a package download, when the server tells them
    bytesTotal: 0,
    bytesPerSecond: -1,
    succeeded: 0,
    failed: 0,
  };
}

const jobs = Object.fromEntries(Object.keys(JOB_KINDS).map((kind) => [kind, newJob(kind)]));
const listeners = new Set();

export function getJob(kind) {
  return jobs[kind];
}

export function allJobs() {
  return Object.values(jobs);
}

export function isRunning(kind) {
  const phase = jobs[kind].phase;
  return phase === 'running' || phase === 'pending';
}

export function anyDownloadRunning() {
  return isRunning('packageDownload') || isRunning('repositoryDownload');
}

export function onJobsChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function changed(kind) {
  for (const listener of listeners) {
    try {
      listener(kind, jobs[kind]);
    } catch (error) {
      console.error(error);
    }
  }
}

/** Dismisses the result card of a finished job. */
export function dismiss(kind) {
  const job = jobs[kind];
  if (job.phase === 'done' || job.phase === 'failed') {
    jobs[kind] = newJob(kind);
    changed(kind);
  }
}

/** Dismisses every finished card (used when another project is opened or it is closed). */
export function dismissFinished() {
  for (const kind of Object.keys(jobs)) dismiss(kind);
}

/**
 * Called after a start command was accepted: shows the job at once, before the first event.
 * `items` (optional) lists the names the job will work through, for per-item bars.
 */
export function expect(kind, { items = [], mainPackage = '' } = {}) {
  const job = newJob(kind);
  job.phase = 'pending';
  job.pendingSince = Date.now();
  job.startedAt = Date.now();
  job.mainPackage = mainPackage;
  for (const name of items) job.items.set(name, { percent: 0, size: '', state: 'waiting' });
  jobs[kind] = job;
  changed(kind);
  schedulePoll(POLL_FAST_MS);
}

function begin(kind) {
  const job = jobs[kind];
  if (job.phase === 'running') return;
  if (job.phase !== 'pending') {
    jobs[kind] = newJob(kind);
    jobs[kind].startedAt = Date.now();
  }
  jobs[kind].phase = 'running';
  changed(kind);
}

function setFlag(flag, value, { fromPoll = false } = {}) {
  const before = state.flags[flag];
  state.flags[flag] = value;
  for (const [kind, info] of Object.entries(JOB_KINDS)) {
    if (info.flag !== flag) continue;
    const job = jobs[kind];
    if (value) {
      begin(kind);
    } else if (job.phase === 'running') {
      finish(kind);
    } else if (job.phase === 'pending' && fromPoll && Date.now() - job.pendingSince > PENDING_GRACE_MS) {
      finish(kind);
    }
  }
  if (before !== value) emit('flags', { flag, value });
}

async function finish(kind) {
  const job = jobs[kind];
  job.phase = 'finishing';
  let result;
  try {
    result = await fetchResult(kind, job);
  } catch (error) {
    result = { ok: false, message: `The result could not be read: ${error.message}`, succeeded: [], failed: [] };
  }
  // A new run of the same kind may have begun while the result was read.
  if (jobs[kind] !== job) return;
  job.result = result;
  job.phase = result.ok ? 'done' : 'failed';
  job.percent = result.ok ? 100 : job.percent;
  for (const entry of job.items.values()) {
    if (entry.state === 'active' || entry.state === 'ended') entry.state = 'ended';
  }
  for (const item of result.succeeded || []) markItem(job, item.name, 'finished', 100);
  for (const item of result.failed || []) markItem(job, item.name, 'failed');
  changed(kind);
  emit('job-finished', { kind, job });
}

function markItem(job, name, itemState, percent) {
  const entry = job.items.get(name) || { percent: 0, size: '', state: 'waiting' };
  entry.state = itemState;
  if (percent !== undefined) entry.percent = percent;
  job.items.set(name, entry);
}

function downloadMessage(text) {
  // "failed;Failed to download 2 package(s)." carries a machine prefix before the sentence.
  const value = String(text || '');
  return value.startsWith('failed;') ? value.slice('failed;'.length) : value;
}

/**
 * How a download job ended, from the server's results and its item lists. A job the user
 * stopped (every item that did not arrive says "Stopped…") reads as stopped, not as failed.
 */
export function downloadOutcome(results, lists, noun) {
  const succeeded = (lists && Array.isArray(lists.success)) ? lists.success : [];
  const failed = (lists && Array.isArray(lists.failed)) ? lists.failed : [];
  const ok = results ? results.download_success !== 'false' : failed.length === 0;
  const stopped = failed.length > 0 && failed.every((item) => String(item.error_message || '').startsWith('Stopped'));
  if (stopped) {
    return {
      ok: true,
      stopped: true,
      message: `Stopped after ${succeeded.length} of ${succeeded.length + failed.length} ${noun}.`,
      note: 'The rest resumes at the next download: the parts already fetched are kept.',
      succeeded,
      failed,
    };
  }
  const message = downloadMessage(results && results.download_message)
    || (ok ? 'Download Successful' : `Some ${noun} could not be downloaded.`);
  return { ok, message, succeeded, failed };
}

async function fetchResult(kind, job) {
  switch (kind) {
    case 'scan':
      if (job.failureMessage) return { ok: false, message: job.failureMessage };
      return { ok: true, message: 'The package lists were read.' };
    case 'packageDownload': {
      const [results, lists] = await Promise.all([api.getResults(), api.getDownloadPackageResult()]);
      return downloadOutcome(results, lists, 'packages');
    }
    case 'repositoryDownload': {
      const [results, lists] = await Promise.all([api.getResults(), api.getDownloadRepositoryResult()]);
      return downloadOutcome(results, lists, 'package lists');
    }
    case 'install': {
      const answer = await api.getInstallResult();
      if (job.failureMessage) return { ok: false, message: job.failureMessage };
      return resultFrom(answer, 'The installation ended.');
    }
    case 'updateProject':
      return resultFrom(await api.getUpdateProjectResult(), 'The project update ended.');
    case 'updateSystem':
      return resultFrom(await api.getUpdateSystemResult(), 'The system update ended.');
    default:
      return { ok: true, message: '' };
  }
}

function resultFrom(answer, fallback) {
  if (!answer || answer.success === '') return { ok: true, message: fallback };
  return { ok: isTrue(answer.success), message: answer.message || fallback };
}

// Event handling ---------------------------------------------------------------------------

function onScanProgress(data) {
  setFlag('repository_scanning', true);
  const job = jobs.scan;
  if (data && typeof data === 'object') {
    job.message = String(data.message ?? '');
    const current = Number(data.current);
    const max = Number(data.max);
    job.percent = max > 0 ? (current / max) * 100 : null;
    job.position = max > 0 ? `Step ${Math.min(current, max)} of ${max}` : '';
  }
  changed('scan');
}

// The item states of the package download's events, as the item rows name them.
const ITEM_STATES = { started: 'active', 'progress-changed': 'active', retrying: 'retrying', finished: 'finished', failed: 'failed' };

function onPackageProgress(data) {
  setFlag('package_downloading', true);
  const job = jobs.packageDownload;
  if (!data || typeof data !== 'object') return;
  const name = String(data.package ?? '');
  if (data.main_package) job.mainPackage = String(data.main_package);
  // A server that says what each item does runs several at once; an older one
  // works through them in turn, so a new name ends the one before.
  const itemState = typeof data.status === 'string' ? ITEM_STATES[data.status] || 'active' : null;
  if (!itemState) moveOn(job, name);
  const entry = job.items.get(name) || { percent: 0, size: '', state: 'waiting' };
  entry.percent = Number(data.percent) || 0;
  entry.size = String(data.size ?? '');
  entry.state = itemState || 'active';
  entry.error = itemState === 'failed' ? String(data.error_message ?? '') : '';
  if (data.retry_reason) entry.retryReason = String(data.retry_reason);
  if (data.downloader) entry.downloader = String(data.downloader);
  if (data.transfer_rate !== undefined) entry.rate = String(data.transfer_rate);
  if (Number.isFinite(Number(data.bytes_done))) entry.bytesDone = Number(data.bytes_done);
  if (Number.isFinite(Number(data.bytes_total))) entry.bytesTotal = Number(data.bytes_total);
  job.items.set(name, entry);
  // The job's sums, when the server gives them (older ones send only percentages).
  if (Number.isFinite(Number(data.overall_bytes_total))) {
    job.bytesDone = Number(data.overall_bytes_done) || 0;
    job.bytesTotal = Number(data.overall_bytes_total) || 0;
  }
  if (Number.isFinite(Number(data.overall_bytes_per_second))) job.bytesPerSecond = Number(data.overall_bytes_per_second);
  if (Number.isFinite(Number(data.succeeded))) job.succeeded = Number(data.succeeded);
  if (Number.isFinite(Number(data.failed))) job.failed = Number(data.failed);
  // A package that arrived is Downloaded now: the lists showing it redraw it.
  if (itemState === 'finished') emit('package-state', { name });
  job.item = name;
  job.itemPercent = entry.percent;
  job.itemSize = entry.size;
  job.rate = String(data.overall_transfer_rate ?? data.transfer_rate ?? '');
  job.running = Number(data.running) || 0;
  job.secondsLeft = Number.isFinite(Number(data.seconds_left)) ? Number(data.seconds_left) : -1;
  job.percent = Number(data.overall_percent) || 0;
  const index = [...job.items.keys()].indexOf(name);
  job.position = job.items.size > 1 ? `Package ${index + 1} of ${job.items.size}` : '';
  changed('packageDownload');
}

function onRepositoryProgress(data) {
  setFlag('repository_downloading', true);
  const job = jobs.repositoryDownload;
  if (!data || typeof data !== 'object') return;
  const name = String(data.repository ?? '');
  moveOn(job, name);
  const entry = job.items.get(name) || { percent: 0, size: '', state: 'waiting' };
  entry.percent = Number(data.percent) || 0;
  entry.size = String(data.size ?? '');
  entry.state = 'active';
  job.items.set(name, entry);
  job.item = name;
  job.itemPercent = entry.percent;
  job.itemSize = entry.size;
  job.rate = String(data.transfer_rate ?? '');
  job.percent = Number(data.overall_percent) || 0;
  changed('repositoryDownload');
}

// The queue works through its items in turn: when another item reports, the one before has
// ended. Whether it failed is known only from the job's result.
function moveOn(job, name) {
  for (const [other, entry] of job.items) {
    if (other !== name && entry.state === 'active') entry.state = entry.percent >= 100 ? 'finished' : 'ended';
  }
}

function failureOf(data, fallback) {
  return data && typeof data === 'object' && data.message ? String(data.message) : fallback;
}

/** Connects the job tracker to the event channel. */
export function attachChannel(channel) {
  channel.on('repository-scan-started', () => setFlag('repository_scanning', true));
  channel.on('repository-scan-progress', onScanProgress);
  channel.on('repository-scan-done', () => setFlag('repository_scanning', false));
  channel.on('repository-scan-failed', (data) => {
    if (jobs.scan.phase !== 'running') begin('scan');
    jobs.scan.failureMessage = failureOf(data, 'The scan failed.');
    setFlag('repository_scanning', false);
  });

  for (const mode of ['download-package', 'download-package-bulk']) {
    channel.on(`${mode}-started`, (data) => {
      setFlag('package_downloading', true);
      if (data && data.main_package) jobs.packageDownload.mainPackage = String(data.main_package);
      changed('packageDownload');
    });
    channel.on(`${mode}-progress`, onPackageProgress);
    channel.on(`${mode}-done`, () => setFlag('package_downloading', false));
  }

  channel.on('download-repository-started', () => setFlag('repository_downloading', true));
  channel.on('download-repository-progress', onRepositoryProgress);
  channel.on('download-repository-done', () => setFlag('repository_downloading', false));

  channel.on('install-package-started', (data) => {
    setFlag('package_installing', true);
    if (data && data.message) {
      jobs.install.warning = String(data.message);
      changed('install');
    }
  });
  channel.on('install-package-root-command', (data) => {
    if (!data || !data.command) return;
    if (jobs.install.phase !== 'running') begin('install');
    jobs.install.rootCommand = String(data.command);
    changed('install');
  });
  channel.on('install-package-done', () => setFlag('package_installing', false));
  channel.on('install-package-failed', (data) => {
    if (jobs.install.phase !== 'running') begin('install');
    jobs.install.failureMessage = failureOf(data, 'The installation failed.');
    setFlag('package_installing', false);
  });

  channel.on('update-project-started', () => setFlag('project_updating', true));
  channel.on('update-project-done', () => setFlag('project_updating', false));
  channel.on('update-project-failed', () => setFlag('project_updating', false));
  channel.on('update-system-started', () => setFlag('system_updating', true));
  channel.on('update-system-root-command', (data) => {
    if (!data || !data.command) return;
    if (jobs.updateSystem.phase !== 'running') begin('updateSystem');
    jobs.updateSystem.rootCommand = String(data.command);
    changed('updateSystem');
  });
  channel.on('update-system-done', () => setFlag('system_updating', false));
  channel.on('update-system-failed', () => setFlag('system_updating', false));

  // A project made by any client (another window, a script) joins the projects list at once.
  channel.on('project-create-done', () => emit('projects-changed', {}));

  channel.onState((socketState) => {
    // After a reconnect, events sent while the channel was down are lost: read the flags.
    if (socketState === 'open') schedulePoll(0);
    else schedulePoll(POLL_FAST_MS);
  });
}

// Polling ----------------------------------------------------------------------------------

let pollTimer = null;
let polling = false;

function anyActive() {
  return allJobs().some((job) => job.phase === 'running' || job.phase === 'pending');
}

function nextPollDelay() {
  if (state.socket !== 'open') return POLL_FAST_MS;
  // A job that ended before its start was answered sends no more events: look soon.
  if (allJobs().some((job) => job.phase === 'pending')) return PENDING_GRACE_MS + 500;
  // With live events a slow poll is only a safety net while something runs.
  return anyActive() ? POLL_SLOW_MS : null;
}

export function schedulePoll(delay = nextPollDelay()) {
  clearTimeout(pollTimer);
  if (delay === null || delay === undefined) return;
  pollTimer = setTimeout(pollNow, delay);
}

/** Reads the status flags (and the current download) once and applies them. */
export async function pollNow() {
  clearTimeout(pollTimer);
  if (polling) return;
  polling = true;
  try {
    const status = await api.getStatus();
    applyStatus(status);
  } catch (_) {
    // Unreachable server: the offline banner tells the user; keep trying.
  } finally {
    polling = false;
    schedulePoll();
  }
}

function applyStatus(status) {
  if (!status || typeof status !== 'object' || !status.system) return;
  const flags = status.system;
  const download = status.download;
  if (download && typeof download === 'object') {
    const kind = isTrue(flags.package_downloading) ? 'packageDownload'
      : isTrue(flags.repository_downloading) ? 'repositoryDownload' : null;
    if (kind) applyDownloadStatus(kind, download);
  }
  for (const [flag, value] of Object.entries(flags)) {
    setFlag(flag, isTrue(value), { fromPoll: true });
  }
  emit('status', flags);
}

function applyDownloadStatus(kind, download) {
  begin(kind);
  const job = jobs[kind];
  // Only overwrite what events have not already told us in more detail.
  if (state.socket === 'open' && job.item) return;
  const index = Number(download.current_index) || 0;
  const count = Number(download.max_count) || 0;
  job.item = String(download.current_item ?? '');
  job.itemPercent = Number(download.current_progress) || 0;
  job.itemSize = String(download.current_size ?? '');
  job.rate = String(download.current_transfer_rate ?? '');
  const done = (Number(download.overall_progress_success) || 0) + (Number(download.overall_progress_failed) || 0);
  const share = count > 0 ? job.itemPercent / count : 0;
  job.percent = Math.min(100, done + share);
  job.position = count > 0 ? `${kind === 'packageDownload' ? 'Package' : 'List'} ${index} of ${count}` : '';
  if (job.item) {
    moveOn(job, job.item);
    const entry = job.items.get(job.item) || { percent: 0, size: '', state: 'waiting' };
    entry.percent = job.itemPercent;
    entry.size = job.itemSize;
    entry.state = 'active';
    job.items.set(job.item, entry);
  }
  changed(kind);
}
