// Round trip of a trivial synchronous command (app_platform) from the page of the running app,
// driven through the end-to-end harness. Each call is timed on its own with performance.now(): prints
// the median, 90th and 99th percentile per call and the mean over all calls, in milliseconds, with
// the clock's measured step (figures below it are not resolved). For reference it also times the bare WebKit message channel
// the bridge rides on (a message the shell drops, answered by WebKit itself): the floor of any call.
//   QV_APP=<program> node bench/app_roundtrip.mjs [calls]
import { startApp } from '../tests/e2e/harness.mjs'

const calls = Number(process.argv[2] ?? 10000)
const app = await startApp()
try {
  const r = await app.executeAsync(
    `const [n, done] = arguments; const ipc = window.__QV_IPC__;
     (async () => {
       for (let i = 0; i < 200; i++) await ipc.invoke('app_platform');  // warm-up
       const batch = 100, batches = Math.max(1, Math.floor(n / batch));
       const samples = new Float64Array(n);
       const t0 = performance.now();
       for (let i = 0; i < n; i++) {
         const s = performance.now();
         await ipc.invoke('app_platform');
         samples[i] = performance.now() - s;
       }
       const total = performance.now() - t0;
       samples.sort();
       let step = Infinity;
       for (let i = 0, last = performance.now(); i < 100000 && step === Infinity; i++) {
         const t = performance.now();
         if (t > last) step = t - last;
       }
       const channel = window.webkit.messageHandlers.qv;
       const floor = new Float64Array(Math.max(1, batches >> 1));
       for (let b = 0; b < floor.length; b++) {
         const s = performance.now();
         for (let i = 0; i < batch; i++) await channel.postMessage(0);
         floor[b] = (performance.now() - s) / batch;
       }
       floor.sort();
       return { median: samples[n >> 1], p90: samples[Math.floor(n * 0.9)], p99: samples[Math.floor(n * 0.99)],
                mean: total / n, floor: floor[floor.length >> 1], step };
     })().then(done, (e) => done({ error: String(e) }));`,
    [calls],
  )
  if (r.error) throw new Error(r.error)
  console.log(`roundtrip_calls ${calls}`)
  console.log(`roundtrip_median_ms ${r.median.toFixed(4)}`)
  console.log(`roundtrip_p90_ms ${r.p90.toFixed(4)}`)
  console.log(`roundtrip_p99_ms ${r.p99.toFixed(4)}`)
  console.log(`roundtrip_mean_ms ${r.mean.toFixed(4)}`)
  console.log(`webkit_channel_floor_median_ms ${r.floor.toFixed(4)} (batches of 100)`)
  console.log(`page_clock_step_ms ${r.step.toFixed(4)}`)
} finally {
  await app.stop()
}
