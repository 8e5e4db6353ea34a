// Helpers of the browser tests' drivers. launchChromium starts Debian's
// Chromium headless, with a fresh profile, and without the background
// connections that a closed network refuses.
import { createInterface } from 'node:readline';

import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A persistent context over the profile directory; every wait of the launch
// is bounded by timeout milliseconds.
export function launchChromium(executablePath, profile, timeout) {
  return chromium.launchPersistentContext(profile, { executablePath, headless: true, timeout, args: CHROMIUM_ARGS });
}

// Runs one step of a driver; a failure carries the step's name for the
// report.
export async function step(name, fn) {
  try {
    return await fn();
  } catch (e) {
    e.step = name;
    throw e;
  }
}

// The commands a test sends a driver on standard input, one a line, so that
// the test can check its logs between the driver's steps. The function
// returned waits at most waitMs for the next command and fails unless it is
// the one expected.
export function stdinCommands(waitMs) {
  const commands = [];
  let waiter = null;
  let ended = false;
  createInterface({ input: process.stdin }).on('line', (line) => {
    commands.push(line.trim());
    waiter?.();
  }).on('close', () => {
    ended = true;
    waiter?.();
  });
  return async function command(expected) {
    const deadline = Date.now() + waitMs;
    while (commands.length === 0) {
      if (ended) throw new Error(`input ended while waiting for "${expected}"`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no "${expected}" command within ${waitMs} ms`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        waiter = () => { clearTimeout(timer); resolve(); };
      });
      waiter = null;
    }
    const got = commands.shift();
    if (got !== expected) throw new Error(`command "${got}", expected "${expected}"`);
  };
}
