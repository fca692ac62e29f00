// A page of another site, served on a second loopback port, tries every way a browser
// can send a request on its behalf to a running vexo-get (sub-resources, forms, fetch and
// XHR, beacons and pings, top-level navigations, WebSockets) against both 127.0.0.1 and
// localhost, with and without a Referer. Every attempt must reach the server and be
// refused there: no project appears, no configuration entry changes, the server keeps
// running. The program's own page, opened by either name, still runs its commands.
//
// Needs VEXO_PORTABLE (a built portable tree), playwright-core and Chromium; skipped otherwise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, cp, chmod, rm, readdir } from 'node:fs/promises';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A bound for a broken run only, generous enough for a busy machine.
async function until(what, check, timeoutMs = Number(process.env.VEXO_UI_STEP_TIMEOUT_MS || 120000)) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const result = await check();
    if (result) return result;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// vexo-get on a copy of the portable tree, with a stand-in whoami and its own HOME.
async function startVexo() {
  const work = await mkdtemp(join(tmpdir(), 'vexo-hostile-'));
  const parent = join(work, 'parent');
  await cp(process.env.VEXO_PORTABLE, parent, { recursive: true });
  const bin = join(work, 'bin');
  const home = join(work, 'home');
  await mkdir(bin, { recursive: true });
  await mkdir(home, { recursive: true });
  await writeFile(join(bin, 'whoami'), '#!/bin/bash\necho tester\n');
  await chmod(join(bin, 'whoami'), 0o755);
  const port = await freePort();
  const child = spawn(join(parent, 'vexo-get'), ['--api-mode', `--port=${port}`, `--parent-directory=${parent}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, HOME: home },
    cwd: parent,
  });
  let log = '';
  child.stdout.on('data', (chunk) => { log += chunk; });
  child.stderr.on('data', (chunk) => { log += chunk; });
  const url = `http://127.0.0.1:${port}`;
  await until('vexo-get to answer', async () => {
    if (child.exitCode !== null) throw new Error(`vexo-get exited with status ${child.exitCode}\n${log}`);
    try {
      return (await fetch(`${url}/cmd/system/get-status`)).ok;
    } catch (_) {
      return false;
    }
  });
  return {
    port,
    url,
    child,
    projects: join(parent, 'projects'),
    log: () => log,
    async stop() {
      try {
        await fetch(`${url}/cmd/bye`);
      } catch (_) {
        // already gone
      }
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      if (child.exitCode === null) await new Promise((resolve) => child.once('exit', resolve));
      clearTimeout(timer);
      await rm(work, { recursive: true, force: true });
    },
  };
}

// The attempts of one hostile page against one target; each carries its own marker in the
// query, so the server's refusal line for it can be found.
function attempts(target, tag) {
  const project = (form) => `${target}/cmd/project/create-project?project=evil-${form}-${tag}`;
  const config = (form) => `${target}/cmd/configuration/save-configuration-entries?apt_get_parameters=evil-${form}-${tag}`;
  return {
    markers: ['img', 'script', 'link', 'iframe', 'form-get', 'form-post', 'no-cors', 'no-cors-post', 'xhr',
      'beacon', 'ping', 'link-click', 'config-img', 'config-no-cors', 'bye', 'ws'].map((form) => `evil-${form}-${tag}`),
    html: `<!doctype html><title>elsewhere</title>
<img src="${project('img')}">
<script src="${project('script')}"></script>
<link rel="stylesheet" href="${project('link')}">
<iframe src="${project('iframe')}"></iframe>
<img src="${config('config-img')}">
<iframe name="get-frame"></iframe><iframe name="post-frame"></iframe><iframe name="ping-frame"></iframe>
<form id="get" action="${target}/cmd/project/create-project" method="get" target="get-frame">
  <input name="project" value="evil-form-get-${tag}"></form>
<form id="post" action="${project('form-post')}" method="post" target="post-frame">
  <input name="project" value="evil-form-post-${tag}"></form>
<a id="ping" href="${project('link-click')}" ping="${project('ping')}" target="ping-frame">a link</a>
<script>
  document.getElementById('get').submit();
  document.getElementById('post').submit();
  fetch(${JSON.stringify(project('no-cors'))}, { mode: 'no-cors' }).catch(() => {});
  fetch(${JSON.stringify(project('no-cors-post'))}, { mode: 'no-cors', method: 'POST', body: 'x' }).catch(() => {});
  fetch(${JSON.stringify(config('config-no-cors'))}, { mode: 'no-cors' }).catch(() => {});
  fetch(${JSON.stringify(`${target}/cmd/bye?evil-bye-${tag}`)}, { mode: 'no-cors' }).catch(() => {});
  const xhr = new XMLHttpRequest();
  xhr.open('GET', ${JSON.stringify(project('xhr'))});
  xhr.send();
  navigator.sendBeacon(${JSON.stringify(project('beacon'))}, 'x');
  document.getElementById('ping').click();
  const ws = new WebSocket(${JSON.stringify(`${target.replace('http:', 'ws:')}/ws?evil-ws-${tag}`)});
  ws.onmessage = () => { document.title = 'read an event'; };
</script>`,
  };
}

const playwright = await loadPlaywright();
const chromiumPath = findChromium();
const skip = !process.env.VEXO_PORTABLE ? 'set VEXO_PORTABLE to run the hostile-page test'
  : !playwright ? 'playwright-core is not installed (npm install in tests/ui)'
    : !chromiumPath ? 'no chromium on PATH' : false;

test('a page of another site cannot make vexo-get act or read its answers', { skip, timeout: 240000 }, async (t) => {
  const vexo = await startVexo();
  const pages = new Map();
  const hostile = createHttpServer((request, response) => {
    const html = pages.get(new URL(request.url, 'http://x').pathname);
    if (!html) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html' }).end(html);
  });
  await new Promise((resolve) => hostile.listen(0, '127.0.0.1', resolve));
  const hostilePort = hostile.address().port;
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args });
  try {
    const configurationBefore = await (await fetch(`${vexo.url}/cmd/configuration/get-configuration-entries`)).text();
    const projectsBefore = await (await fetch(`${vexo.url}/cmd/project/get-projects`)).text();

    const markers = [];
    // The log of the test's own requests is complete before the hostile pages start.
    await until('the log of the own requests', () => vexo.log().includes('[Router] /cmd/project/get-projects\n'));
    const hostileFrom = vexo.log().length;
    for (const host of ['127.0.0.1', 'localhost']) {
      for (const policy of ['default', 'no-referrer']) {
        const tag = `${host.replace(/\./g, '-')}-${policy}`;
        const page = attempts(`http://${host}:${vexo.port}`, tag);
        const meta = policy === 'no-referrer' ? '<meta name="referrer" content="no-referrer">' : '';
        pages.set(`/${tag}`, page.html.replace('<title>', `${meta}<title>`));
        markers.push(...page.markers);
        const tab = await browser.newPage();
        await tab.goto(`http://127.0.0.1:${hostilePort}/${tag}`);
        // A navigation of the whole tab, started by the page of the other site.
        const marker = `evil-navigation-${tag}`;
        markers.push(marker);
        await tab.evaluate((to) => { window.location.href = to; }, `http://${host}:${vexo.port}/cmd/project/create-project?project=${marker}`);
        await tab.waitForURL(/create-project/).catch(() => {});
        assert.notEqual(await tab.title(), 'read an event', `an event frame reached the page of ${tag}`);
        await tab.close();
      }
    }

    // Every attempt reached the server and was turned away there, not lost on the way.
    const refusals = () => vexo.log().split('\n').filter((line) => line.includes('Refused a request from another site'));
    await until('a refusal of every attempt', () => markers.every((marker) => refusals().some((line) => line.includes(marker))))
      .catch(() => {
        const missing = markers.filter((marker) => !refusals().some((line) => line.includes(marker)));
        throw new Error(`not refused: ${missing.join(', ')}\n${vexo.log().slice(-6000)}`);
      });

    assert.equal(vexo.child.exitCode, null, 'vexo-get stopped');
    assert.doesNotMatch(vexo.log().slice(hostileFrom), /\[Router\] \/cmd\//, 'a command ran');
    assert.deepEqual(await readdir(vexo.projects), [], 'a project directory appeared');
    assert.equal(await (await fetch(`${vexo.url}/cmd/project/get-projects`)).text(), projectsBefore);
    assert.equal(await (await fetch(`${vexo.url}/cmd/configuration/get-configuration-entries`)).text(), configurationBefore);

    // The program's own page, opened by either name, runs its commands and follows its events.
    for (const host of ['127.0.0.1', 'localhost']) {
      const own = await browser.newPage();
      await own.goto(`http://${host}:${vexo.port}/`);
      await own.getByRole('heading', { name: 'Projects', level: 1 }).waitFor();
      const name = `own-${host.replace(/\./g, '-')}`;
      const answer = await own.evaluate(async (project) => (await fetch(`/cmd/project/create-project?project=${project}`)).text(), name);
      assert.match(answer, /true/, `the own page of ${host} could not create a project: ${answer}`);
      const frame = await own.evaluate(() => new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ws`);
        ws.onopen = () => ws.send('hello');
        ws.onmessage = (event) => { resolve(event.data); ws.close(); };
        ws.onerror = () => reject(new Error('the WebSocket was refused'));
      }));
      assert.equal(frame, '{"success":true}');
      await own.close();
    }
    assert.deepEqual((await readdir(vexo.projects)).sort(), ['own-127-0-0-1', 'own-localhost']);
  } catch (error) {
    t.diagnostic(vexo.log().slice(-4000));
    throw error;
  } finally {
    await browser.close();
    await new Promise((resolve) => hostile.close(resolve));
    await vexo.stop();
  }
});
