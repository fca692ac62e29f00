// The network layer of the page: every command URL, every answer and the event channel pass
// through here, so the rest of the page deals only in plain objects and readable messages.

/** The server answered, but refused or failed the request; `message` is meant for the user. */
export class CommandError extends Error {
  constructor(message, { path = '', answer = null } = {}) {
    super(message);
    this.name = 'CommandError';
    this.path = path;
    this.answer = answer;
  }
}

/** The server could not be reached at all (stopped, restarting, network gone). */
export class NetworkError extends Error {
  constructor(message, path = '') {
    super(message);
    this.name = 'NetworkError';
    this.path = path;
  }
}

const DEFAULT_TIMEOUT_MS = 30000;

// Listeners told whether the last request reached the server, for the offline banner.
const reachabilityListeners = new Set();
let lastReachable = null;

export function onReachabilityChange(listener) {
  reachabilityListeners.add(listener);
  return () => reachabilityListeners.delete(listener);
}

function setReachable(reachable) {
  if (reachable === lastReachable) return;
  lastReachable = reachable;
  for (const listener of reachabilityListeners) listener(reachable);
}

/**
 * Builds "/cmd/<path>?<query>" with every parameter encoded by URLSearchParams.
 * Parameters whose value is undefined or null are left out, so "missing" stays missing.
 */
export function buildCommandUrl(path, params = {}) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    search.append(key, String(value));
  }
  const query = search.toString();
  return `/cmd/${path}${query ? `?${query}` : ''}`;
}

// Control characters inside string literals are not valid JSON; the server escapes only
// quotes, backslashes and line breaks, so a tab or carriage return in a package description
// would otherwise make a whole list unreadable.
function escapeControlCharactersInStrings(text) {
  let out = '';
  let inString = false;
  let escaped = false;
  for (const ch of text) {
    const code = ch.codePointAt(0);
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (ch === '\\') {
        escaped = true;
      } else if (ch === '"') {
        inString = false;
      } else if (code < 0x20) {
        out += `\\u${code.toString(16).padStart(4, '0')}`;
        continue;
      }
    } else if (ch === '"') {
      inString = true;
    }
    out += ch;
  }
  return out;
}

/**
 * Parses a command answer or event data. An empty (or blank) body means "nothing" and gives
 * null; text that is not JSON even after mending control characters raises a CommandError.
 */
export function parseAnswer(text, path = '') {
  if (text === null || text === undefined || text.trim() === '') return null;
  try {
    return JSON.parse(text);
  } catch (_) {
    try {
      return JSON.parse(escapeControlCharactersInStrings(text));
    } catch (_) {
      throw new CommandError('The server sent an answer that this page cannot read.', { path });
    }
  }
}

/** True for the answers' success values: the bare word true or the text "true". */
export function isTrue(value) {
  return value === true || value === 'true';
}

/** Sends one command and returns its parsed answer (null for an empty body). */
export async function command(path, params = {}, { timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
  const url = buildCommandUrl(path, params);
  const controller = new AbortController();
  const timer = timeoutMs > 0 ? setTimeout(() => controller.abort(), timeoutMs) : null;
  let response;
  try {
    response = await fetch(url, { cache: 'no-store', signal: controller.signal });
  } catch (error) {
    const timedOut = error && error.name === 'AbortError';
    if (!timedOut) setReachable(false);
    throw new NetworkError(
      timedOut
        ? 'The server did not answer in time. It may still be busy; try again in a moment.'
        : 'The vexo-get server cannot be reached.',
      path,
    );
  } finally {
    if (timer) clearTimeout(timer);
  }
  setReachable(true);
  if (response.status === 404) {
    throw new CommandError(`The server does not know the command "${path}".`, { path });
  }
  if (!response.ok) {
    throw new CommandError(`The server answered "${path}" with HTTP status ${response.status}.`, { path });
  }
  const text = await response.text();
  return parseAnswer(text, path);
}

/**
 * Sends a command whose answer has a "success" member and raises a CommandError with the
 * server's message (or `fallback` when it gave none) when success is false.
 */
export async function commandExpectingSuccess(path, params, fallback, options) {
  const answer = await command(path, params, options);
  if (!answer || typeof answer !== 'object' || !('success' in answer)) {
    throw new CommandError(fallback, { path, answer });
  }
  if (!isTrue(answer.success)) {
    const message = typeof answer.message === 'string' && answer.message.trim() !== ''
      ? answer.message
      : fallback;
    // Answers may say why beside the message (the entry refused and its reason, say).
    const reason = typeof answer.reason === 'string' ? answer.reason.trim() : '';
    throw new CommandError(reason && reason !== message ? `${message}: ${reason}` : message, { path, answer });
  }
  return answer;
}

function asArray(value) {
  return Array.isArray(value) ? value : [];
}

/** Joins package names the way the commands split them (at every ";"). */
export function joinNames(names) {
  return names.join(';');
}

// Commands whose answers move the server's shared list cursor run one at a time, in the
// order the page issued them, so a late search answer cannot leave the cursor elsewhere.
let cursorLane = Promise.resolve();
function inCursorLane(task) {
  const run = cursorLane.then(task, task);
  cursorLane = run.catch(() => {});
  return run;
}

const PAGE_COUNT = 20;

// Which list command opens each main list in the server's current query.
const LIST_COMMANDS = {
  available: 'repository/get-available-packages',
  installed: 'repository/get-installed-packages',
  upgradable: 'repository/get-upgradable-packages',
  downloaded: 'repository/get-downloaded-packages',
};

async function openListNow(list) {
  if (list.kind === 'section') {
    return asArray(await command('repository/get-section-packages', { section: list.name }));
  }
  if (list.name === 'marked-to-download' || list.name === 'marked-to-install') {
    const type = list.name === 'marked-to-download' ? 'to-download' : 'to-install';
    return asArray(await command('repository/get-marked-packages', { type, count: PAGE_COUNT }));
  }
  const path = LIST_COMMANDS[list.name];
  if (!path) return [];
  return asArray(await command(path));
}

export const api = {
  // Projects
  getProjects: async () => asArray(await command('project/get-projects')),
  createProject: (name) => commandExpectingSuccess('project/create-project', { project: name },
    'The project could not be created.', { timeoutMs: 180000 }),
  openProject: (name) => commandExpectingSuccess('project/open-project', { project: name },
    'The project could not be opened.', { timeoutMs: 180000 }),
  getCurrentProject: () => command('project/get-current-project'),
  openProjectsDirectory: () => commandExpectingSuccess('project/open-projects-directory', {},
    'The projects folder could not be opened on this computer.', { timeoutMs: 0 }),
  cleanProject: () => commandExpectingSuccess('project/clean-project', {},
    'There were no package files to clean up.'),
  closeProject: () => commandExpectingSuccess('project/close-project', {},
    'The project could not be closed.'),
  removeDamagedProject: (name) => commandExpectingSuccess('project/remove-damaged-project', { project: name },
    'The damaged project could not be removed.'),

  // Repository scan and lists
  scanRepositories: (statusFileOnly = false) => commandExpectingSuccess('repository/scan-repositories',
    { mode: statusFileOnly ? 'status-file-only' : undefined }, 'The scan could not be started.'),
  getMainLists: async () => asArray(await command('repository/get-main-lists')),
  getSections: async () => asArray(await command('repository/get-sections')),

  /**
   * Opens a list as the server's current query and returns its first page.
   * `list` is {kind: 'main', name} for the six main lists or {kind: 'section', name}.
   */
  openList: (list) => inCursorLane(() => openListNow(list)),
  /** Opens a list and searches it in one turn of the lane, so nothing can move the cursor between. */
  searchList: (list, text) => inCursorLane(async () => {
    await openListNow(list);
    return asArray(await command('repository/find-package-starts-with', { package: text }));
  }),
  nextPage: () => inCursorLane(async () =>
    asArray(await command('repository/get-next', { type: 'current', count: PAGE_COUNT }))),
  previousPage: () => inCursorLane(async () =>
    asArray(await command('repository/get-previous', { type: 'current', count: PAGE_COUNT }))),
  findStartsWith: (text) => inCursorLane(async () =>
    asArray(await command('repository/find-package-starts-with', { package: text }))),
  findPackages: async (names) =>
    asArray(await command('repository/find-package', { package: joinNames(names) })),
  /** Every record of the installed list, for the installed-version column. Moves the cursor. */
  getAllInstalled: () => inCursorLane(async () => {
    const first = asArray(await command(LIST_COMMANDS.installed));
    const rest = asArray(await command('repository/get-next', { type: 'current', count: -1 }, { timeoutMs: 120000 }));
    return [...first, ...rest];
  }),
  getMarkedPackages: async (type) =>
    asArray(await command('repository/get-marked-packages', { type, count: -1 })),

  // Marking
  mark: (type, names) => commandExpectingSuccess('repository/mark-package',
    { type, package: names === undefined ? undefined : joinNames(names) }, 'The package could not be marked.'),
  markAllUpgradable: () => commandExpectingSuccess('repository/mark-package', { type: 'all-upgradable' },
    'The upgradable packages could not be marked.'),
  markAllDownloaded: () => commandExpectingSuccess('repository/mark-package', { type: 'all-downloaded' },
    'The downloaded packages could not be marked.'),
  unmark: (type, name) => commandExpectingSuccess('repository/unmark-package', { type, package: name },
    'The mark could not be removed.'),
  clearMarks: (type) => commandExpectingSuccess('repository/unmark-package',
    { type: type === 'to-download' ? 'all-to-download' : 'all-to-install' }, 'The marks could not be cleared.'),

  // Dependencies and cleanup
  getDependencies: async ({ names, marked } = {}) => {
    const params = {};
    if (marked === 'to-download') params.type = 'all-marked-to-download';
    else if (marked === 'to-install') params.type = 'all-marked-to-install';
    if (names && names.length) params.package = joinNames(names);
    const answer = await command('repository/get-package-dependencies', params, { timeoutMs: 120000 });
    return {
      satisfied: asArray(answer && answer.satisfied),
      unsatisfied: asArray(answer && answer.unsatisfied),
      satisfiedSize: (answer && answer.satisfied_size) || '0 Bytes',
      unsatisfiedSize: (answer && answer.unsatisfied_size) || '0 Bytes',
      overallSize: (answer && answer.overall_size) || '0 Bytes',
    };
  },
  /** The requirements nothing satisfies in the closures of `names`, or of the marked packages. */
  getUnmetRequirements: async ({ names } = {}) => {
    const params = names && names.length ? { packages: names.join(',') } : {};
    const answer = await command('repository/get-unmet-requirements', params, { timeoutMs: 120000 });
    return asArray(answer && answer.unmet_requirements);
  },
  getInstallable: async () => asArray(await command('repository/get-satisfied-downloaded-packages', {},
    { timeoutMs: 120000 })),
  getCleanup: async () => {
    const answer = await command('repository/get-cleanup-packages');
    return { packages: asArray(answer && answer.cleanup), size: (answer && answer.cleanup_size) || '0 Bytes' };
  },

  // Downloads
  downloadPackage: (name) => commandExpectingSuccess('download/download-package', { package: name },
    'The download could not be started.', { timeoutMs: 120000 }),
  downloadPackages: (names) => commandExpectingSuccess('download/download-package', { package: joinNames(names) },
    'The download could not be started.', { timeoutMs: 120000 }),
  downloadMarked: () => commandExpectingSuccess('download/download-marked-packages', {},
    'The download could not be started.', { timeoutMs: 120000 }),
  downloadRepositories: (ppa) => commandExpectingSuccess('download/download-repository', { ppa },
    'The package lists could not be downloaded.'),
  stopDownload: () => command('download/stop-download'),
  getDownloadPackageResult: () => command('download/get-download-package-result'),
  getDownloadRepositoryResult: () => command('download/get-download-repository-result'),
  getDownloadStatus: () => command('download/get-download-status'),

  // Installation and updates
  installPackages: (names) => commandExpectingSuccess('install/install-package', { package: joinNames(names) },
    'The installation could not be started.', { timeoutMs: 120000 }),
  installMarked: () => commandExpectingSuccess('install/install-marked-packages', {},
    'The installation could not be started.', { timeoutMs: 120000 }),
  getInstallResult: () => command('install/get-install-package-result'),
  updateProject: () => commandExpectingSuccess('update/update-project', {}, 'The project update could not be started.'),
  getUpdateProjectResult: () => command('update/get-update-project-result'),
  updateSystem: () => commandExpectingSuccess('update/update-system', {}, 'The system update could not be started.'),
  getUpdateSystemResult: () => command('update/get-update-system-result'),

  // Configuration, sources and system
  getConfiguration: async () => {
    const answer = await command('configuration/get-configuration-entries');
    return answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : {};
  },
  saveConfiguration: (entries) => commandExpectingSuccess('configuration/save-configuration-entries', entries,
    'The settings could not be saved.'),
  resetConfiguration: () => commandExpectingSuccess('configuration/reset-configuration-entries', {},
    'The settings could not be reset.'),
  // The editor runs on the server's computer and the answer comes only when it is closed.
  openSourcesList: () => command('configuration/open-sources-list-file', {}, { timeoutMs: 0 }),
  addPpa: (ppa, entry, release) => commandExpectingSuccess('source/add-ppa-repository',
    { ppa, sources_list_entry: entry, release }, 'The PPA could not be added.'),
  /** The project's sources with the trust and age of their lists and their last download. */
  getSources: async () => {
    const answer = await command('source/get-sources');
    return asArray(answer && answer.sources);
  },
  checkPpaExists: async (ppa) => {
    const answer = await command('source/check-ppa-exists', { ppa });
    return Boolean(answer && isTrue(answer.exists));
  },
  getEnvironment: () => command('system/get-environment-data'),
  getVexoData: () => command('system/get-vexo-data'),
  getStatus: () => command('system/get-status'),
  /** The last part of the installation ('install') or system-update ('update-system') log. */
  getLog: (type) => commandExpectingSuccess('system/get-log', { type }, 'The log could not be read.'),
  /**
   * One page of a list, with no cursor on the server: `list` as for openList, and
   * {search, inDescriptions, sort ('name'|'size'|'section'), descending, offset, count, letter}.
   */
  getPackagePage: async (list, { search = '', inDescriptions = false, sort = 'name', descending = false, offset = 0, count = PAGE_COUNT, letter = '' } = {}) => {
    const params = list.kind === 'section' ? { section: list.name } : { list: list.name };
    Object.assign(params, {
      search: search || undefined,
      in: inDescriptions ? 'description' : undefined,
      sort: sort === 'name' ? undefined : sort,
      order: descending ? 'descending' : undefined,
      offset: letter ? undefined : offset,
      count,
      letter: letter || undefined,
    });
    const answer = await commandExpectingSuccess('repository/get-package-page', params, 'The list could not be read.');
    return { total: Number(answer.total) || 0, offset: Number(answer.offset) || 0, packages: asArray(answer.packages) };
  },
  getPackageDetails: async (name) => (await commandExpectingSuccess('repository/get-package-details',
    { package: name }, 'The package details could not be read.')).package,
  getResults: () => command('system/get-result'),
};

/**
 * The one WebSocket to "/ws". It reconnects with a growing, jittered delay when the connection
 * drops and tells its listeners the channel state ("connecting", "open", "closed").
 */
export class EventChannel {
  constructor(url = defaultSocketUrl()) {
    this.url = url;
    this.socket = null;
    this.state = 'closed';
    this.handlers = new Map();
    this.stateListeners = new Set();
    this.retryDelay = 500;
    this.retryTimer = null;
    this.stopped = false;
  }

  on(eventName, handler) {
    if (!this.handlers.has(eventName)) this.handlers.set(eventName, new Set());
    this.handlers.get(eventName).add(handler);
    return () => this.handlers.get(eventName).delete(handler);
  }

  onState(listener) {
    this.stateListeners.add(listener);
    return () => this.stateListeners.delete(listener);
  }

  start() {
    this.stopped = false;
    this.connect();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.retryTimer);
    if (this.socket) this.socket.close();
  }

  /** Skips the remaining back-off wait (used when the page becomes visible or online again). */
  retryNow() {
    if (this.state !== 'closed' || this.stopped) return;
    clearTimeout(this.retryTimer);
    this.retryDelay = 500;
    this.connect();
  }

  setState(state) {
    if (state === this.state) return;
    this.state = state;
    for (const listener of this.stateListeners) listener(state);
  }

  connect() {
    clearTimeout(this.retryTimer);
    this.setState('connecting');
    let socket;
    try {
      socket = new WebSocket(this.url);
    } catch (_) {
      this.scheduleRetry();
      return;
    }
    this.socket = socket;
    socket.addEventListener('open', () => {
      this.retryDelay = 500;
      this.setState('open');
    });
    socket.addEventListener('message', (message) => this.dispatch(message.data));
    socket.addEventListener('close', () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.scheduleRetry();
    });
    // An error is always followed by close, which schedules the retry.
    socket.addEventListener('error', () => {});
  }

  scheduleRetry() {
    this.setState('closed');
    if (this.stopped) return;
    const delay = Math.min(this.retryDelay, 15000) * (0.8 + Math.random() * 0.4);
    this.retryDelay = Math.min(this.retryDelay * 2, 15000);
    this.retryTimer = setTimeout(() => this.connect(), delay);
  }

  dispatch(text) {
    if (typeof text !== 'string') return;
    let frame;
    try {
      frame = parseAnswer(text, 'ws');
    } catch (_) {
      return;
    }
    if (!frame || typeof frame.event !== 'string') return;
    const data = frame.data === undefined ? null : frame.data;
    for (const key of [frame.event, '*']) {
      const handlers = this.handlers.get(key);
      if (!handlers) continue;
      for (const handler of handlers) {
        try {
          handler(data, frame.event);
        } catch (error) {
          console.error(error);
        }
      }
    }
  }
}

function defaultSocketUrl() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws`;
}
