// End-to-end test of the browser interface in a real (headless) Chromium against a running
// vexo-get over loopback: create or open a project, update the lists and scan, search a
// package, mark it, look at its dependencies, download it and, on the project's original
// computer, install it. A screenshot of each main screen goes into the output directory.
//
// Configuration (environment), one of three ways:
//   VEXO_PORTABLE     a built portable tree (build/portable): the test copies it into a temporary
//                     directory and builds everything around it itself: a small repository made
//                     with dpkg-deb and dpkg-scanpackages served on loopback, a fixture host below
//                     VEXO_HOST_ROOT, stand-ins for whoami, the terminal, xdg-open and gedit, and
//                     dpkg installing into a throwaway root;
//   VEXO_UI_URL       or: the address of a vexo-get that is already running;
//   VEXO_GET          or: the vexo-get program to start, with
//   VEXO_PARENT       its parent directory (the one holding vexo-system/ and projects/)
//   VEXO_UI_PROJECT   an existing (fixture) project to open; without it a new one is created
//   VEXO_UI_PACKAGE   the package to search, mark and download; default: the first one listed
//   VEXO_UI_INSTALL   "0" skips the installation step even on the original computer
//   VEXO_UI_OUTPUT    directory for the screenshots; default: a new temporary directory
//   CHROMIUM          the browser; default: chromium (or chromium-browser) found on PATH
// Without VEXO_UI_URL or VEXO_GET, or without playwright-core, the test is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, readFile, cp, chmod, rm } from 'node:fs/promises';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { createHash, randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const STEP_TIMEOUT = Number(process.env.VEXO_UI_STEP_TIMEOUT_MS || 120000);

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch (_) {
    return null;
  }
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch (_) {
      // try the next name
    }
  }
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForServer(url, child, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child && child.exitCode !== null) throw new Error(`vexo-get exited with status ${child.exitCode}`);
    try {
      const response = await fetch(`${url}/cmd/system/get-status`);
      if (response.ok) return;
    } catch (_) {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`vexo-get did not answer at ${url} within ${timeoutMs} ms`);
}

// vexo-local is installed but no repository offers it.
const HOST_STATUS = ['vexo-base 0.9', 'vexo-installed 1.0', 'vexo-local 0.5'].map((entry) => {
  const [name, version] = entry.split(' ');
  return `Package: ${name}\nStatus: install ok installed\nPriority: optional\nSection: misc\n`
    + `Maintainer: Test <test@example.invalid>\nArchitecture: all\nVersion: ${version}\nDescription: ${name}\n`;
}).join('\n');

// The repository of the self-contained run: a package with dependencies, an upgradable base,
// an installed one, a text with quotes and markup, and enough packages in one section to page.
const REPOSITORY = [
  ['vexo-app', '1.0', 'Depends: vexo-lib (>= 2:1.0), vexo-data, vexo-installed\nPre-Depends: vexo-base\n'],
  ['vexo-lib', '2:1.5-1', 'Depends: vexo-base\n', 'A package of the test repository whose long text only its translations list holds: quetzal.'],
  ['vexo-base', '1.0', ''],
  ['vexo-data', '1.0', ''],
  ['vexo-installed', '1.0', ''],
  ['vexo-tool', '3.0', 'Section: utils\n', 'Quotes "here", a back\\slash and <b>markup</b>.'],
  ...Array.from({ length: 30 }, (_, i) => [`vexo-game-${String(i + 1).padStart(2, '0')}`, `1.${i + 1}`, 'Section: games\n']),
  // Large and served slowly: a download of it can be watched and stopped.
  ['vexo-big', '1.0', ''],
];

function run(program, args, options = {}) {
  return execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

async function writeScript(path, text) {
  await writeFile(path, text);
  await chmod(path, 0o755);
}

// Serves a directory read-only on a loopback port.
// Files whose name matches `slow` are sent in small pieces, so that a download of them is
// still running when a test looks at it or stops it (the test waits on what it sees, never on time).
async function serveDirectory(root, { slow = null } = {}) {
  const server = createHttpServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    if (path.split('/').includes('..')) {
      response.writeHead(400).end();
      return;
    }
    let body;
    try {
      body = await readFile(join(root, path));
    } catch (_) {
      response.writeHead(404).end();
      return;
    }
    if (!slow || !slow.test(path)) {
      response.writeHead(200, { 'Content-Length': body.length }).end(body);
      return;
    }
    response.writeHead(200, { 'Content-Length': body.length });
    let sent = 0;
    const timer = setInterval(() => {
      if (response.destroyed) { clearInterval(timer); return; }
      const piece = body.subarray(sent, sent + 8192);
      sent += piece.length;
      response.write(piece);
      if (sent >= body.length) { clearInterval(timer); response.end(); }
    }, 40);
    response.on('close', () => clearInterval(timer));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Lays out the temporary world of a self-contained run and returns how to start vexo-get in it.
async function buildWorld() {
  const work = await mkdtemp(join(tmpdir(), 'vexo-ui-world-'));
  const arch = run('dpkg', ['--print-architecture']).trim();
  const www = join(work, 'www', 'debian');
  const pool = join(www, 'pool', 'main');
  await mkdir(pool, { recursive: true });
  for (const [name, version, fields, longText] of REPOSITORY) {
    const tree = join(work, 'build', name);
    await mkdir(join(tree, 'DEBIAN'), { recursive: true });
    await mkdir(join(tree, 'usr', 'share', name), { recursive: true });
    await writeFile(join(tree, 'usr', 'share', name, 'README'), `This is ${name}\n`);
    if (name === 'vexo-big') await writeFile(join(tree, 'usr', 'share', name, 'blob'), randomBytes(1500000));
    const section = fields.includes('Section:') ? '' : 'Section: misc\n';
    await writeFile(join(tree, 'DEBIAN', 'control'), `Package: ${name}\nVersion: ${version}\nArchitecture: all\n`
      + `Maintainer: Test <test@example.invalid>\n${fields}${section}Description: the ${name} package\n ${longText || 'A package of the test repository.'}\n`);
    run('dpkg-deb', ['--root-owner-group', '-Zgzip', '-b', tree, join(pool, `${name}_${version.replace(/^\d+:/, '')}_all.deb`)]);
  }
  const lists = join(www, 'dists', 'stable', 'main', `binary-${arch}`);
  await mkdir(lists, { recursive: true });
  const index = run('dpkg-scanpackages', ['-m', 'pool', '/dev/null'], { cwd: www });
  // As in Debian's archive, the long descriptions of these packages are in the component's
  // Translation-en, which the Release lists; their Packages stanzas keep the summary and its digest.
  const translated = ['vexo-lib'];
  let translations = '';
  const summaries = index.split('\n\n').map((stanza) => {
    const name = /^Package: (\S+)/.exec(stanza)?.[1];
    if (!translated.includes(name)) return stanza;
    const lines = stanza.split('\n');
    const start = lines.findIndex((line) => line.startsWith('Description: '));
    let end = start + 1;
    while (end < lines.length && lines[end].startsWith(' ')) end += 1;
    const summary = lines[start].slice('Description: '.length);
    const text = `${[summary, ...lines.slice(start + 1, end)].join('\n')}\n`;
    const md5 = createHash('md5').update(text).digest('hex');
    translations += `Package: ${name}\nDescription-md5: ${md5}\nDescription-en: ${text}\n`;
    lines.splice(start, end - start, `Description: ${summary}`, `Description-md5: ${md5}`);
    return lines.join('\n');
  }).join('\n\n');
  await writeFile(join(lists, 'Packages'), summaries);
  run('gzip', ['-9nk', join(lists, 'Packages')]);
  const i18n = join(www, 'dists', 'stable', 'main', 'i18n');
  await mkdir(i18n, { recursive: true });
  await writeFile(join(i18n, 'Translation-en'), translations);
  run('xz', ['-k', join(i18n, 'Translation-en')]);
  const suite = join(www, 'dists', 'stable');
  await writeFile(join(suite, 'Release'), run('apt-ftparchive', ['-o', 'APT::FTPArchive::Release::Suite=stable', 'release', '.'], { cwd: suite }));
  const repository = await serveDirectory(join(work, 'www'), { slow: /vexo-big_/ });

  const host = join(work, 'host');
  for (const dir of ['etc/apt/sources.list.d', 'etc/apt/preferences.d', 'var/lib/apt/lists', 'var/lib/dpkg']) {
    await mkdir(join(host, dir), { recursive: true });
  }
  await writeFile(join(host, 'etc/apt/sources.list'), `deb [trusted=yes] http://127.0.0.1:${repository.port}/debian stable main\n`);
  await writeFile(join(host, 'var/lib/dpkg/status'), `${HOST_STATUS}\n`);
  const target = join(work, 'target');
  await mkdir(join(target, 'var/lib/dpkg/updates'), { recursive: true });
  await mkdir(join(target, 'var/lib/dpkg/info'), { recursive: true });
  await writeFile(join(target, 'var/lib/dpkg/status'), `${HOST_STATUS}\n`);
  for (const name of ['vexo-base', 'vexo-installed', 'vexo-local']) await writeFile(join(target, 'var/lib/dpkg/info', `${name}.list`), '');

  const parent = join(work, 'parent');
  await cp(process.env.VEXO_PORTABLE, parent, { recursive: true });
  await mkdir(join(parent, 'vexo-system', 'data', 'bin'), { recursive: true });
  // The root tool runs its command as it is: nothing here asks for a password.
  await writeScript(join(parent, 'vexo-system', 'data', 'bin', 'root'), '#!/bin/bash\nexec "$@"\n');
  const bin = join(work, 'bin');
  await mkdir(bin, { recursive: true });
  await writeScript(join(bin, 'whoami'), '#!/bin/bash\necho tester\n');
  await writeScript(join(bin, 'xterm'), '#!/bin/bash\n[ "$1" = -e ] || exit 2\nbash -c "$2"\nexit 0\n');
  for (const tool of ['xdg-open', 'gedit', 'x-terminal-emulator']) await writeScript(join(bin, tool), '#!/bin/bash\nexit 0\n');
  const home = join(work, 'home');
  await mkdir(home, { recursive: true });
  return {
    work,
    target,
    program: join(parent, 'vexo-get'),
    parent,
    env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, HOME: home, VEXO_HOST_ROOT: host },
    async close() {
      await repository.close();
      await rm(work, { recursive: true, force: true });
    },
  };
}

async function startServer() {
  if (process.env.VEXO_UI_URL) return { url: process.env.VEXO_UI_URL.replace(/\/$/, ''), stop: async () => {} };
  const world = process.env.VEXO_PORTABLE ? await buildWorld() : null;
  const program = world ? world.program : process.env.VEXO_GET;
  const parent = world ? world.parent : process.env.VEXO_PARENT;
  const port = await freePort();
  const child = spawn(program, ['--api-mode', `--port=${port}`, `--parent-directory=${parent}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: world ? world.env : process.env,
    cwd: parent,
  });
  let log = '';
  child.stdout.on('data', (chunk) => { log += chunk; });
  child.stderr.on('data', (chunk) => { log += chunk; });
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitForServer(url, child, STEP_TIMEOUT);
    if (world) {
      // One connection per download keeps the loopback server simple; dpkg installs into the throwaway root.
      const entries = new URLSearchParams({
        axel_downloader_parameters: '-n 1',
        default_installer: 'dpkg',
        dpkg_parameters: `--root=${world.target} --log=${world.target}/dpkg.log --force-not-root --no-force-conflicts --no-force-depends --skip-same-version -i`,
      });
      const saved = await (await fetch(`${url}/cmd/configuration/save-configuration-entries?${entries}`)).text();
      if (!saved.includes('true')) throw new Error(`the configuration was not saved: ${saved}`);
    }
  } catch (error) {
    child.kill('SIGKILL');
    if (world) await world.close();
    throw new Error(`${error.message}\n${log}`);
  }
  return {
    url,
    log: () => log,
    async stop() {
      try {
        await fetch(`${url}/cmd/bye`);
      } catch (_) {
        // already gone
      }
      const exited = new Promise((resolve) => child.once('exit', resolve));
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      if (child.exitCode === null) await exited;
      clearTimeout(timer);
      if (world) await world.close();
    },
  };
}

const playwright = await loadPlaywright();
const chromiumPath = findChromium();
const configured = Boolean(process.env.VEXO_PORTABLE || process.env.VEXO_UI_URL || (process.env.VEXO_GET && process.env.VEXO_PARENT));
const skip = !configured ? 'set VEXO_PORTABLE (or VEXO_UI_URL, or VEXO_GET and VEXO_PARENT) to run the browser test'
  : !playwright ? 'playwright-core is not installed (npm install in tests/ui)'
    : !chromiumPath ? 'no chromium on PATH' : false;

test('a user creates or opens a project, updates its lists, finds, marks, downloads and installs a package', { skip, timeout: STEP_TIMEOUT * 10 }, async (t) => {
  const output = process.env.VEXO_UI_OUTPUT || await mkdtemp(join(tmpdir(), 'vexo-ui-shots-'));
  await mkdir(output, { recursive: true });
  t.diagnostic(`screenshots in ${output}`);

  const server = await startServer();
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args });
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.setDefaultTimeout(STEP_TIMEOUT);
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  // The page must never ask any other host for anything.
  const foreign = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (!['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname) && url.protocol !== 'data:') foreign.push(request.url());
  });
  const shot = (name) => page.screenshot({ path: join(output, `${name}.png`), fullPage: false });
  // Task cards carry their job and phase; earlier results are dismissed before each step so a
  // wait can only be satisfied by the job the step started.
  const finished = (job) => page.locator(`#activity .job-card[data-job="${job}"][data-phase="done"], #activity .job-card[data-job="${job}"][data-phase="failed"]`);
  const dismissResults = async () => {
    const buttons = page.locator('#activity').getByRole('button', { name: 'Dismiss' });
    for (let i = 0; i < 10 && await buttons.count() > 0; i += 1) await buttons.first().click();
  };

  try {
    await page.goto(`${server.url}/`);
    await page.getByRole('heading', { name: 'Projects', level: 1 }).waitFor();
    await shot('01-projects');

    // Create (or open) the project; opening starts a scan.
    if (process.env.VEXO_UI_PROJECT) {
      await page.getByRole('button', { name: `Open project ${process.env.VEXO_UI_PROJECT}` }).click();
    } else {
      await page.getByLabel('New project name').fill('has space');
      await page.getByRole('button', { name: 'Create project' }).click();
      await page.getByText('A project name cannot contain spaces.').waitFor();
      await page.getByLabel('New project name').fill(`ui-e2e-${Date.now()}`);
      await page.getByRole('button', { name: 'Create project' }).click();
    }
    await page.getByRole('heading', { name: 'Available packages' }).waitFor();
    await shot('02-opened');
    const original = await page.locator('.banner-original').count() > 0;
    t.diagnostic(original ? 'this is the original computer' : 'this is not the original computer');

    // Update lists: the progress bar moves and the job completes, followed by a scan.
    await page.getByRole('link', { name: 'Repositories' }).click();
    await finished('scan').waitFor();
    await dismissResults();
    await page.getByRole('button', { name: 'Update lists' }).click();
    const bar = page.getByRole('progressbar', { name: 'Updating package lists: overall progress' });
    await bar.waitFor();
    await shot('03-updating-lists');
    await finished('repositoryDownload').waitFor();
    await finished('scan').waitFor();
    assert.equal(await finished('scan').getAttribute('data-phase'), 'done', 'the scan after the list download failed');
    await shot('04-lists-updated');
    await dismissResults();

    // Find the package by typing the beginning of its name.
    await page.getByRole('link', { name: /^Available/ }).click();
    await page.locator('#package-table').waitFor();
    let name = process.env.VEXO_UI_PACKAGE || (process.env.VEXO_PORTABLE ? 'vexo-tool' : '');
    if (!name) name = (await page.locator('#package-table tbody .pkg-name').first().textContent()).trim();
    await page.getByLabel('Search package names in this list').fill(name.slice(0, Math.max(1, name.length - 1)));
    const row = page.locator('#package-table tbody tr').filter({ has: page.getByRole('button', { name, exact: true }) });
    await row.waitFor();
    await shot('05-search');

    // Mark it: the sidebar count of the download list follows.
    const box = page.getByRole('checkbox', { name: `Mark ${name} for download` });
    await box.check();
    await page.locator('.selection').getByText('marked for download').waitFor();
    await shot('06-marked');

    // Its dependencies, with the three sizes, before the download starts.
    await page.getByRole('button', { name, exact: true }).click();
    const dialog = page.locator('dialog[open]');
    await dialog.getByText('To download').waitFor();
    await dialog.getByText('Already downloaded', { exact: true }).first().waitFor();
    await dialog.getByText('Total').waitFor();
    await shot('07-dependencies');
    await dialog.getByRole('button', { name: /^Download/ }).click();
    await dialog.waitFor({ state: 'detached' });

    // The download runs to the end and the package shows as downloaded.
    // (A small download can end before its bar is drawn: the card of the job, in any phase, is what shows.)
    await page.locator('#activity .job-card[data-job="packageDownload"]').waitFor();
    await shot('08-downloading');
    const done = finished('packageDownload');
    await done.waitFor();
    await shot('09-downloaded');
    assert.equal(await done.getAttribute('data-phase'), 'done', `the download did not succeed: ${await done.textContent()}`);
    await page.getByRole('link', { name: /^Downloaded/ }).click();
    await page.locator('#package-table').getByRole('button', { name, exact: true }).waitFor();
    await shot('10-downloaded-list');

    // Installation only on the original computer (the terminal and the password prompt are stand-ins there).
    if (original && process.env.VEXO_UI_INSTALL !== '0') {
      await page.getByRole('link', { name: 'Install and update' }).click();
      await page.getByRole('checkbox', { name: `Select ${name} for installation` }).check();
      await dismissResults();
      await page.getByRole('button', { name: /Install 1 selected package/ }).click();
      await page.locator('dialog[open]').getByRole('button', { name: 'Install', exact: true }).click();
      const installed = finished('install');
      await installed.waitFor();
      await shot('11-installed');
      assert.equal(await installed.getAttribute('data-phase'), 'done', `the installation did not succeed: ${await installed.textContent()}`);
    }

    assert.deepEqual(pageErrors, [], 'the page threw errors');
    assert.deepEqual(foreign, [], 'the page asked another host');
  } catch (error) {
    await shot('failure').catch(() => {});
    if (server.log) t.diagnostic(server.log().slice(-4000));
    throw error;
  } finally {
    await browser.close();
    await server.stop();
  }
});

function loadAxePath() {
  try {
    return createRequire(import.meta.url).resolve('axe-core/axe.min.js');
  } catch (_) {
    return null;
  }
}

const axePath = loadAxePath();
const selfContained = Boolean(process.env.VEXO_PORTABLE);
const skipFaults = skip || (!selfContained ? 'the fault checks need the self-contained world (VEXO_PORTABLE)' : false)
  || (!axePath ? 'axe-core is not installed (npm install in tests/ui)' : false);

async function command(server, path, params = {}) {
  const text = await (await fetch(`${server.url}/cmd/${path}?${new URLSearchParams(params)}`)).text();
  return JSON.parse(text.trim() || 'null');
}

async function waitForIdle(server, flag) {
  const deadline = Date.now() + STEP_TIMEOUT;
  while (Date.now() < deadline) {
    const status = await command(server, 'system/get-status');
    if (String(status.system[flag]) === 'false') return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${flag} stayed set`);
}

async function dismissResults(page) {
  const buttons = page.locator('#activity').getByRole('button', { name: /^Dismiss/ });
  while (await buttons.count() > 0) await buttons.first().click();
}

function overlaps(a, b) {
  return a && b && a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

test('the faults users met stay fixed, and no main screen has a serious or critical axe-core violation', { skip: skipFaults, timeout: STEP_TIMEOUT * 10 }, async (t) => {
  const server = await startServer();
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args });
  const pageErrors = [];
  const violations = [];
  const audit = async (page, screen) => {
    await page.addScriptTag({ path: axePath });
    const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    for (const violation of result.violations) {
      if (violation.impact === 'serious' || violation.impact === 'critical') {
        violations.push(`${screen}: ${violation.impact} ${violation.id}: ${violation.nodes.map((node) => node.target.join(' ')).slice(0, 3).join(', ')}`);
      }
    }
  };
  try {
    // A project with its lists and one downloaded package, made through the commands.
    const name = `ui-faults-${Date.now()}`;
    await command(server, 'project/create-project', { project: name });
    await command(server, 'project/open-project', { project: name });
    await command(server, 'repository/scan-repositories');
    await waitForIdle(server, 'repository_scanning');
    // A second source whose list is missing on the server: its download fails with a reason.
    const [first] = (await command(server, 'source/get-sources')).sources;
    const added = await command(server, 'source/add-ppa-repository', { ppa: 'ppa:vexo/missing', release: 'stable',
      sources_list_entry: `deb [trusted=yes] ${first.url.replace(/debian\/$/, 'nowhere/')} stable main` });
    assert.equal(String(added.success), 'true', `the second source was not added: ${JSON.stringify(added)}`);
    await command(server, 'download/download-repository');
    await waitForIdle(server, 'repository_downloading');
    await waitForIdle(server, 'repository_scanning');
    await command(server, 'download/download-package', { package: 'vexo-tool' });
    await waitForIdle(server, 'package_downloading');
    await waitForIdle(server, 'repository_scanning');

    for (const [width, height] of [[1366, 768], [390, 844]]) {
      const phone = width < 600;
      const page = await browser.newPage({ viewport: { width, height } });
      page.setDefaultTimeout(STEP_TIMEOUT);
      page.on('pageerror', (error) => pageErrors.push(error.message));
      await page.goto(`${server.url}/#/projects`);
      await page.getByRole('heading', { name: 'Projects', level: 1 }).waitFor();
      await audit(page, `projects ${width}`);

      // Each download kind keeps its own result: the list download still shows after the package download.
      await page.goto(`${server.url}/#/repositories`);
      await page.getByRole('heading', { name: 'Repositories', level: 1 }).waitFor();
      // Each source keeps its trust, its list's age and its last download, at both sizes and
      // after the project was opened again (the second round).
      const sourceRow = page.locator('#sources-table tbody tr').first();
      // (The trust and the age are written twice, in their columns and under the name for phones; one shows.)
      await sourceRow.getByText('Trusted by option').filter({ visible: true }).waitFor();
      await sourceRow.getByText('Updated', { exact: true }).waitFor();
      await sourceRow.getByText(/ago|now/).filter({ visible: true }).first().waitFor();
      assert.ok(await page.locator('#sources-table').evaluate((table) => table.scrollWidth <= table.parentElement.clientWidth + 1), `the sources table is wider than the screen at ${width}`);
      // The failed source's reason is on screen and reads as a line, not a word per line.
      const reason = page.locator('#sources-table tbody tr.source-reason-row .source-reason');
      await reason.waitFor().catch(async (error) => {
        throw new Error(`${error.message}\nsources: ${JSON.stringify(await command(server, 'source/get-sources'))}`);
      });
      const reasonBox = await reason.boundingBox();
      assert.ok(reasonBox.x >= 0 && reasonBox.x + reasonBox.width <= width && reasonBox.width >= Math.min(300, width - 80), `the failure's reason is cut at ${width}: ${JSON.stringify(reasonBox)}`);
      assert.ok((await reason.textContent()).trim().length > 3);
      await audit(page, `repositories ${width}`);
      if (!phone) {
        // A PPA added through the form joins the project (its entry goes as one line).
        await page.getByLabel('Release', { exact: true }).fill('stable');
        await page.getByLabel('PPA', { exact: true }).fill('ppa:vexo/from-the-form');
        await page.getByRole('button', { name: 'Add PPA' }).click();
        await page.getByText('ppa:vexo/from-the-form was added to the project.').waitFor();
      }

      // A package offered by no repository is Installed, never Available.
      await page.goto(`${server.url}/#/list/installed`);
      const local = page.locator('#package-table tbody tr').filter({ has: page.getByRole('button', { name: 'vexo-local', exact: true }) });
      await local.waitFor();
      assert.equal((await local.locator('.badge').textContent()).trim(), 'Installed');

      // Sizes are written one way.
      await page.goto(`${server.url}/#/list/available`);
      await page.locator('#package-table').waitFor();
      const sizes = await page.locator('#package-table tbody .cell-size').allTextContents();
      assert.ok(sizes.every((size) => /^[\d.,\s\u00a0]+ (B|kB|MB|GB)$/.test(size)), `sizes: ${sizes.join(' | ')}`);
      await audit(page, `available ${width}`);

      // The main list does not scroll sideways, the pager's Next is on screen, the project's name is whole.
      const scroller = page.locator('#package-table').locator('xpath=..');
      assert.ok(await scroller.evaluate((el) => el.scrollWidth <= el.clientWidth + 1), `the package table scrolls sideways at ${width}`);
      const next = await page.getByRole('button', { name: 'Next', exact: true }).boundingBox();
      assert.ok(next && next.x >= 0 && next.x + next.width <= width && next.y + next.height <= height, `Next is off screen at ${width}: ${JSON.stringify(next)}`);
      assert.ok(await page.locator('.project-chip-name').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), `the project's name is cut at ${width}`);

      // The Installed column is filled at the first showing of a list (vexo-base 0.9 is installed, 1.0 offered).
      await page.getByLabel('Search package names in this list').fill('vexo-base');
      await page.locator('#package-table tbody tr').filter({ has: page.getByRole('button', { name: 'vexo-base', exact: true }) })
        .locator('td:nth-child(4)', { hasText: /^0\.9$/ }).waitFor({ state: 'attached' });

      // A package downloaded by a job (here started by a script) shows as Downloaded on the page at once.
      const fetched = phone ? 'vexo-game-05' : 'vexo-data';
      await page.getByLabel('Search package names in this list').fill(fetched);
      const fetchedRow = page.locator('#package-table tbody tr').filter({ has: page.getByRole('button', { name: fetched, exact: true }) });
      await fetchedRow.locator('.badge', { hasText: 'Available' }).waitFor();
      await command(server, 'download/download-package', { package: fetched });
      await fetchedRow.locator('.badge', { hasText: 'Downloaded' }).waitFor();
      await waitForIdle(server, 'package_downloading');
      await page.getByLabel('Search package names in this list').fill('');
      await page.getByText(/^\d+ packages$/).waitFor();

      // Go to letter in descending order: A comes last, on the last page.
      await page.getByRole('button', { name: 'Ascending' }).click();
      await page.locator('#package-table tbody tr').first().getByRole('button', { name: 'vexo-tool', exact: true }).waitFor();
      await page.getByLabel('Go to letter').selectOption('a');
      await page.locator('#package-table').getByRole('button', { name: 'vexo-app', exact: true }).waitFor();
      assert.equal(await page.getByLabel('Page number').inputValue(), '2');
      await page.getByRole('button', { name: 'Descending' }).click();
      await page.locator('#package-table tbody tr').first().getByRole('button', { name: 'vexo-app', exact: true }).waitFor()
        .catch(async (error) => {
          throw new Error(`${error.message}\nfirst row: ${await page.locator('#package-table tbody tr').first().textContent()}; order: ${await page.locator('.search-row button[aria-pressed]').textContent()}; page ${await page.getByLabel('Page number').inputValue()}`);
        });

      // Words of descriptions are found; Esc clears the search; an empty result has no aria-controls to a missing table.
      const search = page.getByLabel('Search package names in this list');
      await search.fill('tool package');
      await page.getByText('No package in this list has', { exact: false }).waitFor();
      assert.equal(await search.getAttribute('aria-controls'), null);
      await audit(page, `empty search ${width}`);
      await page.getByLabel('Descriptions too').check();
      await page.locator('#package-table').getByRole('button', { name: 'vexo-tool', exact: true }).waitFor();
      // A word only the long description holds is found too.
      await search.fill('markup');
      await page.locator('#package-table').getByRole('button', { name: 'vexo-tool', exact: true }).waitFor();
      assert.equal(await page.locator('#package-table tbody tr').count(), 1);
      // And one only the component's Translation-en holds (the Packages file has the summary alone).
      await search.fill('quetzal');
      await page.locator('#package-table').getByRole('button', { name: 'vexo-lib', exact: true }).waitFor();
      assert.equal(await page.locator('#package-table tbody tr').count(), 1);
      await search.press('Escape');
      assert.equal(await search.inputValue(), '');
      await page.getByText(/^\d+ packages$/).waitFor();

      // Sorting and jumping: by size, largest first; then to the letter v in name order; then page 2.
      // (The rows of the previous order stay until the new page arrives: wait for the new first row.
      // On a phone the section column is hidden, so its cell is looked for in the document.)
      await page.getByLabel('Sort by').selectOption('section');
      await page.locator('#package-table tbody tr').first().locator('.cell-section', { hasText: /^games$/ }).waitFor({ state: 'attached' });
      await page.getByLabel('Sort by').selectOption('name');
      await page.locator('#package-table tbody tr').first().locator('.cell-section', { hasText: /^misc$/ }).waitFor({ state: 'attached' });
      await page.getByLabel('Page number').fill('2');
      await page.getByLabel('Page number').press('Enter');
      await page.locator('.pager-info', { hasText: /^21–/ }).waitFor({ state: 'attached' });

      // The package dialog: relationship fields, who needs it, where it comes from.
      await search.fill('vexo-lib');
      await page.locator('#package-table').getByRole('button', { name: 'vexo-lib', exact: true }).click();
      const dialog = page.locator('dialog[open]');
      await dialog.getByText('Needed by (1)').waitFor();
      await dialog.getByText('vexo-app', { exact: true }).waitFor();
      await dialog.getByText(/127\.0\.0\.1:\d+\/debian\/ stable main/).waitFor();
      await dialog.locator('.pkg-long-description', { hasText: 'whose long text only its translations list holds: quetzal.' }).waitFor();
      await audit(page, `package dialog ${width}`);
      await dialog.getByRole('button', { name: 'Close' }).first().click();

      // The port field takes only ports.
      // Settings: every wrong entry is marked and named by its label, and none is saved.
      await page.goto(`${server.url}/#/settings`);
      const port = page.getByLabel('Web interface port');
      const parallel = page.getByLabel('Parallel downloads');
      const before = await command(server, 'configuration/get-configuration-entries');
      await port.fill('not-a-port');
      await parallel.fill('0');
      await page.getByLabel('aria2c options').fill('--max-tries=3');
      await page.getByRole('button', { name: 'Save settings' }).click();
      await page.getByText('Nothing was saved: correct “Parallel downloads” and “Web interface port” first.').waitFor();
      assert.equal(await port.getAttribute('aria-invalid'), 'true');
      assert.equal(await parallel.getAttribute('aria-invalid'), 'true');
      assert.deepEqual(await command(server, 'configuration/get-configuration-entries'), before);
      await audit(page, `settings ${width}`);
      // A mark goes once the entry is right again.
      await parallel.fill('2');
      assert.equal(await parallel.getAttribute('aria-invalid'), 'false');

      await page.goto(`${server.url}/#/cleanup`);
      await page.getByRole('heading', { level: 1 }).waitFor();
      await audit(page, `cleanup ${width}`);

      if (!phone) {
        // A failed installation: its card is in sight, no start message is left, the message names no
        // local path, and the log with dpkg's reason opens in the page.
        const world = await command(server, 'configuration/get-configuration-entries');
        await command(server, 'configuration/save-configuration-entries', { dpkg_parameters: `${world.dpkg_parameters} --no-such-option` });
        await page.goto(`${server.url}/#/install`);
        await page.getByRole('checkbox', { name: 'Select vexo-tool for installation' }).check();
        await audit(page, `install ${width}`);
        await page.getByRole('button', { name: /Install 1 selected package/ }).click();
        await page.locator('dialog[open]').getByRole('button', { name: 'Install', exact: true }).click();
        const failed = page.locator('#activity .job-card[data-job="install"][data-phase="failed"]');
        await failed.waitFor();
        // The page brings the card into sight: wait for it to be there, then look.
        await page.waitForFunction((bottom) => {
          const card = document.querySelector('#activity .job-card[data-job="install"][data-phase="failed"]');
          const rect = card && card.getBoundingClientRect();
          return Boolean(rect) && rect.top >= 0 && rect.top + 20 <= bottom;
        }, height).catch(() => {});
        const box = await failed.boundingBox();
        if (!(box && box.y >= 0 && box.y + 20 <= height)) await page.screenshot({ path: join(tmpdir(), 'vexo-ui-failed-card.png') });
        assert.ok(box && box.y >= 0 && box.y + 20 <= height, `the failed card is out of sight: ${JSON.stringify(box)}, main scrolled ${await page.evaluate(() => document.querySelector('.main').scrollTop)}`);
        assert.equal(await page.locator('#toasts .toast', { hasText: 'Installation Started' }).count(), 0, 'a stale start message shows');
        assert.ok(!(await failed.textContent()).includes('install-log.txt'), 'the message names a local path');
        await failed.getByRole('button', { name: 'Show the installation log' }).click();
        await page.locator('dialog[open] pre').getByText('no-such-option', { exact: false }).waitFor();
        await audit(page, `log dialog ${width}`);
        await page.locator('dialog[open]').getByRole('button', { name: 'Close' }).first().click();
        await command(server, 'configuration/save-configuration-entries', { dpkg_parameters: world.dpkg_parameters });
      }

      if (!phone) {
        // A download of several packages shows each running item and the sums; a stop says what resumes.
        await page.goto(`${server.url}/#/list/available`);
        await page.locator('#package-table').waitFor();
        await dismissResults(page);
        await command(server, 'download/download-package', { package: 'vexo-big;vexo-game-10;vexo-game-11' });
        const running = page.locator('#activity .job-card[data-job="packageDownload"][data-phase="running"]');
        await running.locator('.job-item[data-item="vexo-big"]').waitFor();
        await running.locator('.job-figures', { hasText: /of 3 packages done/ }).waitFor();
        await running.locator('.job-figures', { hasText: /of [\d.,\s\u00a0]+ (kB|MB)/ }).waitFor();
        await audit(page, `download running ${width}`);
        await running.getByRole('button', { name: 'Stop' }).click();
        const stoppedCard = page.locator('#activity .job-card[data-job="packageDownload"][data-phase="done"]');
        await stoppedCard.getByText(/^Stopped after \d of 3 packages\.$/).waitFor();
        await stoppedCard.getByText('The rest resumes at the next download', { exact: false }).waitFor();
        assert.equal(await stoppedCard.locator('.job-title').textContent(), 'Download stopped');
        await audit(page, `download stopped ${width}`);
        await waitForIdle(server, 'repository_scanning');
      }

      // Finished jobs do not pile up: one full result card at most, the others a title line.
      await page.goto(`${server.url}/#/list/available`);
      await page.evaluate(async () => {
        const jobs = await import('/static/js/jobs.js');
        for (const kind of ['scan', 'repositoryDownload', 'packageDownload']) jobs.expect(kind);
      });
      await page.locator('#activity .job-card[data-phase="done"], #activity .job-card[data-phase="failed"]').nth(2).waitFor();
      assert.ok(await page.locator('#activity .job-card:not(.is-compact)').count() <= 1, 'full result cards pile up');
      await audit(page, `job cards ${width}`);

      // Messages never lie over the pager, nor push the table out of view.
      await dismissResults(page);
      await page.evaluate(async () => {
        const ui = await import('/static/js/ui.js');
        ui.toast('A message that must not cover the pager', 'success', { timeout: 60000 });
      });
      const toastBox = await page.locator('#toasts .toast').last().boundingBox();
      for (const label of ['Next', 'Previous']) {
        const control = await page.getByRole('button', { name: label, exact: true }).boundingBox();
        assert.ok(!overlaps(toastBox, control), `a message covers ${label} at ${width}×${height}`);
      }
      if (!phone) {
        const shown = await page.evaluate(() => {
          const main = document.querySelector('.main').getBoundingClientRect();
          const pager = document.querySelector('.pager').getBoundingClientRect();
          return [...document.querySelectorAll('#package-table tbody tr')].filter((row) => {
            const box = row.getBoundingClientRect();
            return box.top >= main.top && box.bottom <= Math.min(main.bottom, pager.top);
          }).length;
        });
        assert.ok(shown >= 8, `only ${shown} rows are in view beside a message at ${width}×${height}`);
      }
      // A message going away keeps its contrast while it goes.
      await page.locator('#toasts .toast').getByRole('button', { name: 'Dismiss' }).click();
      await audit(page, `message leaving ${width}`);

      // A project made elsewhere (here: by a script) appears without a reload. Creating one makes
      // it the server's current project, so this comes last and the next round opens ours again.
      await page.goto(`${server.url}/#/projects`);
      await page.getByRole('heading', { name: 'Projects', level: 1 }).waitFor();
      // The project's creation is told over the event channel: it must be open before.
      await page.locator('#connection', { hasText: 'Live' }).waitFor();
      const other = `ui-other-${width}`;
      await command(server, 'project/create-project', { project: other });
      // (It becomes the current project, so its row may show Browse rather than Open.)
      await page.locator('table[aria-label="Projects"] tbody tr', { hasText: other }).waitFor();
      await command(server, 'project/open-project', { project: name });
      await command(server, 'repository/scan-repositories');
      await waitForIdle(server, 'repository_scanning');
      await page.close();
    }
    assert.deepEqual(violations, [], 'axe-core found serious or critical violations');
    assert.deepEqual(pageErrors, [], 'the page threw errors');
  } catch (error) {
    if (server.log) t.diagnostic(server.log().slice(-3000));
    throw error;
  } finally {
    await browser.close();
    await server.stop();
  }
});
