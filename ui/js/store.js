// Page-wide state and a tiny publish/subscribe hub, so views redraw when the server state
// they show changes instead of polling it themselves.

export const state = {
  /** Whether the last HTTP request reached the server. */
  reachable: true,
  /** The event channel: "connecting", "open" or "closed". */
  socket: 'connecting',
  /** Set when the server announced that it stops. */
  quit: false,
  /** Status flags by name, as the server last reported them. */
  flags: {},
  /** {operating_system, original_computer} of the open project, or null. */
  environment: null,
  /** The open project's record, or null when none is open. */
  project: null,
  /** The six main lists as [{name, description, count}]. */
  mainLists: [],
  /** The repository sections as [{name, description, count}]. */
  sections: [],
  /** Installed versions by package name, read from the installed list after each scan. */
  installedVersions: new Map(),
};

const topics = new Map();

export function on(topic, listener) {
  if (!topics.has(topic)) topics.set(topic, new Set());
  topics.get(topic).add(listener);
  return () => topics.get(topic).delete(listener);
}

export function emit(topic, payload) {
  const listeners = topics.get(topic);
  if (!listeners) return;
  for (const listener of [...listeners]) {
    try {
      listener(payload);
    } catch (error) {
      console.error(error);
    }
  }
}

export function isOriginalComputer() {
  return Boolean(state.project && state.environment && state.environment.original_computer === true);
}

export function mainListCount(name) {
  const item = state.mainLists.find((list) => list.name === name);
  return item ? Number(item.count) || 0 : 0;
}

export function projectIsOpen() {
  return Boolean(state.project);
}
