// The open project and the numbers the sidebar shows: opening, creating and closing
// projects, reading the list counts, and refreshing what a finished job changed.
import { api, CommandError } from './api.js';
import { state, emit, on } from './store.js';
import { expect, isRunning } from './jobs.js';
import { debounce } from './dom.js';

/** Reads which project is open (after a page load or a change made by another window). */
export async function loadProjectState({ autoScan = false } = {}) {
  const status = await api.getStatus();
  const flags = (status && status.system) || {};
  const opened = flags.project_opened === true || flags.project_opened === 'true';
  if (!opened) {
    setProject(null, null);
    return false;
  }
  const [project, environment] = await Promise.all([api.getCurrentProject(), api.getEnvironment()]);
  setProject(project && typeof project === 'object' ? project : null, environment);
  if (state.project) {
    await refreshCounts();
    const scanned = flags.repository_scanned === true || flags.repository_scanned === 'true';
    const scanning = flags.repository_scanning === true || flags.repository_scanning === 'true';
    if (autoScan && !scanned && !scanning) {
      await startScanQuietly();
    } else if (scanned) {
      refreshInstalledVersions();
    }
  }
  return Boolean(state.project);
}

function setProject(project, environment) {
  state.project = project;
  state.environment = environment && typeof environment === 'object' ? environment : null;
  if (!project) {
    state.mainLists = [];
    state.sections = [];
    state.installedVersions = new Map();
  }
  emit('project', state.project);
  emit('counts');
}

/** Opens a project and starts the scan that fills its lists. */
export async function openProject(name) {
  await api.openProject(name);
  const [project, environment] = await Promise.all([api.getCurrentProject(), api.getEnvironment()]);
  state.installedVersions = new Map();
  setProject(project && typeof project === 'object' ? project : { name }, environment);
  await refreshCounts();
  if (!isRunning('scan')) await startScanQuietly();
}

// A scan that is already running (started by another window, say) serves as well.
async function startScanQuietly() {
  try {
    await api.scanRepositories(false);
    expect('scan');
  } catch (error) {
    if (!(error instanceof CommandError)) throw error;
  }
}

export async function createProject(name) {
  return api.createProject(name);
}

export async function closeProject() {
  const answer = await api.closeProject();
  setProject(null, null);
  return answer;
}

/** Reads the counts of the main lists and of the sections. */
export async function refreshCounts() {
  if (!state.project) return;
  const [lists, sections] = await Promise.all([api.getMainLists(), api.getSections()]);
  state.mainLists = lists;
  state.sections = sections;
  emit('counts');
}

const refreshCountsSoon = debounce(() => refreshCounts().catch(() => {}), 150);

/** Reads the whole installed list once, for the "installed version" column. */
export async function refreshInstalledVersions() {
  if (!state.project) return;
  try {
    const installed = await api.getAllInstalled();
    const versions = new Map();
    for (const pkg of installed) {
      if (pkg && typeof pkg.name === 'string') versions.set(pkg.name, pkg.version || '');
    }
    state.installedVersions = versions;
    // Lists already shown fill in their Installed column.
    emit('installed-versions');
  } catch (_) {
    // The column then shows only what the lists themselves say.
  }
}

on('marks-changed', () => refreshCountsSoon());

on('job-finished', async ({ kind }) => {
  if (!state.project) return;
  if (kind === 'scan') {
    await refreshInstalledVersions();
    await refreshCounts().catch(() => {});
    emit('data-changed', { kind });
  } else if (kind === 'packageDownload') {
    await refreshCounts().catch(() => {});
    emit('data-changed', { kind });
  } else if (kind === 'install' || kind === 'updateProject' || kind === 'updateSystem' || kind === 'repositoryDownload') {
    // Their scan (when one follows) reads the statuses again; until then the counts and the pages say what is known.
    await refreshCounts().catch(() => {});
    if (kind !== 'repositoryDownload') emit('data-changed', { kind });
  }
});
