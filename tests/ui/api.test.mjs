// Tests of the browser interface's network layer (ui/js/api.js) with Node's own test runner:
// the command URLs, the reading of the server's answer texts exactly as its templates write
// them, refusals turned into messages, and the event frames. No browser and no server needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

// The module is an ES module served to the browser as a .js file; a copy named .mjs in a
// temporary directory lets Node load it as one without any package file in the interface's tree.
const copyDir = await mkdtemp(join(tmpdir(), 'vexo-ui-api-'));
const copyPath = join(copyDir, 'api.mjs');
await copyFile(new URL('../../ui/js/api.js', import.meta.url), copyPath);
const api = await import(pathToFileURL(copyPath).href);
await rm(copyDir, { recursive: true, force: true });

function answerWith(status, body) {
  return async () => ({ status, ok: status >= 200 && status < 300, text: async () => body });
}

async function withFetch(fake, task) {
  const original = globalThis.fetch;
  globalThis.fetch = fake;
  try {
    return await task();
  } finally {
    globalThis.fetch = original;
  }
}

test('command URLs encode every parameter and leave out absent ones', () => {
  const cases = [
    [['repository/get-next', { type: 'current', count: 20 }], '/cmd/repository/get-next?type=current&count=20'],
    [['repository/find-package-starts-with', { package: 'g++' }], '/cmd/repository/find-package-starts-with?package=g%2B%2B'],
    [['repository/mark-package', { type: 'to-download', package: 'apt;bash' }], '/cmd/repository/mark-package?type=to-download&package=apt%3Bbash'],
    [['project/create-project', { project: 'a b/c&d=e' }], '/cmd/project/create-project?project=a+b%2Fc%26d%3De'],
    [['project/create-project', { project: 'caf\u00e9' }], '/cmd/project/create-project?project=caf%C3%A9'],
    [['repository/scan-repositories', { mode: undefined }], '/cmd/repository/scan-repositories'],
    [['download/download-repository', { ppa: null }], '/cmd/download/download-repository'],
    [['project/create-project', { project: '' }], '/cmd/project/create-project?project='],
    [['configuration/save-configuration-entries', { server_port: '9090', terminals: 'xterm;konsole' }],
      '/cmd/configuration/save-configuration-entries?server_port=9090&terminals=xterm%3Bkonsole'],
  ];
  for (const [[path, params], expected] of cases) {
    assert.equal(api.buildCommandUrl(path, params), expected);
  }
});

test('answers are read as the templates write them, blanks included', () => {
  const cases = [
    // Empty bodies (no open project, no download, get-next without type) mean nothing.
    ['', null],
    [' ', null],
    [' { "success" : "true" , "message" : "Scan repository thread started" } ', { success: 'true', message: 'Scan repository thread started' }],
    [' { "success" : false , "message" : "No project name received" } ', { success: false, message: 'No project name received' }],
    [' { "operating_system" : "LINUX", "original_computer" : false }  ', { operating_system: 'LINUX', original_computer: false }],
    ['[ ]', []],
    [' [  ] ', []],
    ['[]', []],
    [' { "cleanup" : [], "cleanup_size" : "0 Bytes" } ', { cleanup: [], cleanup_size: '0 Bytes' }],
    ['{ "system" : {"package_downloading" : false ,"project_opened" : true }  }', { system: { package_downloading: false, project_opened: true } }],
    [' {  "server_port" : "8080" , "default_downloader" : "axel"  } ', { server_port: '8080', default_downloader: 'axel' }],
    [' { "current_index" : "1", "current_item" : "vim" , "current_size" : "2 MB" ,"current_progress" : "40", "current_transfer_rate" : "" , "overall_progress_success" : "0" , "overall_progress_failed" : "0" , "max_count" : "3" } ',
      { current_index: '1', current_item: 'vim', current_size: '2 MB', current_progress: '40', current_transfer_rate: '', overall_progress_success: '0', overall_progress_failed: '0', max_count: '3' }],
  ];
  for (const [text, expected] of cases) {
    assert.deepEqual(api.parseAnswer(text), expected, JSON.stringify(text));
  }
});

test('escaped quotes, backslashes and line breaks in package texts come back as written', () => {
  const text = '[  { "name" : "vim", "version" : "2:9.0", "description" : "a\\"b\\\\c\\nsecond line", "status" : "Upgradable", "section" : "editors", "size" : "2 MB", "marked" : true } ]';
  const [pkg] = api.parseAnswer(text);
  assert.equal(pkg.description, 'a"b\\c\nsecond line');
  assert.equal(pkg.marked, true);
});

test('raw control characters inside texts do not make a list unreadable', () => {
  const text = '[  { "name" : "nano", "description" : "tab\there\rand a bell \u0007", "marked" : false } ,  { "name" : "zsh", "description" : "ok", "marked" : false } ]';
  const list = api.parseAnswer(text);
  assert.equal(list.length, 2);
  assert.equal(list[0].description, 'tab\there\rand a bell \u0007');
  assert.equal(list[1].name, 'zsh');
});

test('an unreadable answer is a CommandError with a message, not a crash', () => {
  assert.throws(() => api.parseAnswer('{ "success" : tru'), api.CommandError);
  assert.throws(() => api.parseAnswer('<html>'), /cannot read/);
});

test('success values are the word true or the text "true"', () => {
  for (const [value, expected] of [[true, true], ['true', true], [false, false], ['false', false], ['', false], [undefined, false], ['TRUE', false]]) {
    assert.equal(api.isTrue(value), expected, String(value));
  }
});

test('a refusal becomes a CommandError carrying the server message', async () => {
  await withFetch(answerWith(200, ' { "success" : "false" , "message" : "Ongoing Download" } '), async () => {
    await assert.rejects(api.api.downloadMarked(), (error) => error instanceof api.CommandError && error.message === 'Ongoing Download');
  });
  await withFetch(answerWith(200, ' { "success" : false , "project" : "null", "message" : "Invalid project name" } '), async () => {
    await assert.rejects(api.api.openProject('a b'), { message: 'Invalid project name' });
  });
  // A refusal without a message still tells the user something.
  await withFetch(answerWith(200, ' { "success" : "false" , "message" : "" } '), async () => {
    await assert.rejects(api.api.downloadPackage('nosuch'), { message: 'The download could not be started.' });
  });
  await withFetch(answerWith(200, ' { "success" : true, "message" : "Configuration Saved" } '), async () => {
    const answer = await api.api.saveConfiguration({ server_port: '9090' });
    assert.equal(answer.message, 'Configuration Saved');
  });
});

test('unknown commands and unreachable servers give readable errors', async () => {
  await withFetch(answerWith(404, ''), async () => {
    await assert.rejects(api.command('repository/nosuch'), (error) => error instanceof api.CommandError && /does not know/.test(error.message));
  });
  const seen = [];
  const stop = api.onReachabilityChange((reachable) => seen.push(reachable));
  await withFetch(async () => { throw new TypeError('Failed to fetch'); }, async () => {
    await assert.rejects(api.command('system/get-status'), api.NetworkError);
  });
  await withFetch(answerWith(200, '{ "system" : {} }'), async () => {
    await api.command('system/get-status');
  });
  stop();
  assert.deepEqual(seen, [false, true]);
});

test('list commands send the parameters the server expects', async () => {
  const urls = [];
  const fake = async (url) => {
    urls.push(url);
    const body = url.includes('mark-package') ? ' { "success" : "true", "message" : "" } ' : '[ ]';
    return { status: 200, ok: true, text: async () => body };
  };
  await withFetch(fake, async () => {
    await api.api.openList({ kind: 'section', name: 'utils' });
    await api.api.openList({ kind: 'main', name: 'marked-to-install' });
    await api.api.openList({ kind: 'main', name: 'upgradable' });
    await api.api.nextPage();
    await api.api.findStartsWith('lib');
    await api.api.searchList({ kind: 'main', name: 'installed' }, 'lib');
    await api.api.getDependencies({ marked: 'to-download' });
    await api.api.getDependencies({ names: ['a', 'b'] });
    await api.api.getUnmetRequirements({ names: ['a', 'b'] });
    await api.api.getUnmetRequirements();
    await api.api.clearMarks('to-install');
    await api.api.unmark('to-download', 'apt;bash');
  });
  assert.deepEqual(urls, [
    '/cmd/repository/get-section-packages?section=utils',
    '/cmd/repository/get-marked-packages?type=to-install&count=20',
    '/cmd/repository/get-upgradable-packages',
    '/cmd/repository/get-next?type=current&count=20',
    '/cmd/repository/find-package-starts-with?package=lib',
    '/cmd/repository/get-installed-packages',
    '/cmd/repository/find-package-starts-with?package=lib',
    '/cmd/repository/get-package-dependencies?type=all-marked-to-download',
    '/cmd/repository/get-package-dependencies?package=a%3Bb',
    '/cmd/repository/get-unmet-requirements?packages=a%2Cb',
    '/cmd/repository/get-unmet-requirements',
    '/cmd/repository/unmark-package?type=all-to-install',
    '/cmd/repository/unmark-package?type=to-download&package=apt%3Bbash',
  ]);
});

test('the section list answers the empty text for an unknown section; that reads as an empty list', async () => {
  await withFetch(answerWith(200, ''), async () => {
    assert.deepEqual(await api.api.openList({ kind: 'section', name: 'nosuch' }), []);
  });
});

test('commands that move the server cursor run one after another, in order', async () => {
  const order = [];
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const fake = async (url) => {
    order.push(`start ${url}`);
    if (url.includes('get-available')) await gate;
    order.push(`end ${url}`);
    return { status: 200, ok: true, text: async () => '[ ]' };
  };
  await withFetch(fake, async () => {
    const first = api.api.openList({ kind: 'main', name: 'available' });
    const second = api.api.findStartsWith('x');
    // Once the first has started, every task that is ready runs before the gate opens:
    // a second command that did not wait for its turn would have started by then.
    const turn = () => new Promise((resolve) => setImmediate(resolve));
    while (!order.includes('start /cmd/repository/get-available-packages')) await turn();
    for (let i = 0; i < 10; i += 1) await turn();
    release();
    await Promise.all([first, second]);
  });
  assert.deepEqual(order, [
    'start /cmd/repository/get-available-packages',
    'end /cmd/repository/get-available-packages',
    'start /cmd/repository/find-package-starts-with?package=x',
    'end /cmd/repository/find-package-starts-with?package=x',
  ]);
});

test('event frames reach their handlers with their data', () => {
  const channel = new api.EventChannel('ws://127.0.0.1:1/ws');
  const got = [];
  channel.on('repository-scan-progress', (data) => got.push(['progress', data]));
  channel.on('quit', (data) => got.push(['quit', data]));
  channel.on('*', (_, name) => got.push(['any', name]));
  channel.dispatch('{"event":"repository-scan-progress","data":{"message":"Reading lists", "current": 2, "max": 7}}');
  channel.dispatch('{"event":"download-repository-progress","data":{"repository":"main", "size":"1 MB", "percent":50, "overall_percent":20, "transfer_rate":"1 MB/s"} }');
  channel.dispatch('{"event":"quit"}');
  channel.dispatch('{"success":true}');
  channel.dispatch('not json');
  assert.deepEqual(got, [
    ['progress', { message: 'Reading lists', current: 2, max: 7 }],
    ['any', 'repository-scan-progress'],
    ['any', 'download-repository-progress'],
    ['quit', null],
    ['any', 'quit'],
  ]);
});
