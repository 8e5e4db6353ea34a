// Helpers of the browser tests' drivers. launchChromium starts Debian's
// Chromium headless, with a fresh profile, and without the background
// connections that a closed network refuses.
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
