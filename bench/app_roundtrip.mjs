// Round trip of a trivial synchronous command (app_platform) from the page of the running app,
// driven through the end-to-end harness. The page's clock is coarse (about 1 ms), so calls are timed
// in batches of 100: prints the median and 90th percentile of the batches' per-call times, and the
// mean over all calls, in milliseconds. For reference it also times the bare WebKit message channel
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
       const samples = new Float64Array(batches);
       const t0 = performance.now();
       for (let b = 0; b < batches; b++) {
         const s = performance.now();
         for (let i = 0; i < batch; i++) await ipc.invoke('app_platform');
         samples[b] = (performance.now() - s) / batch;
       }
       const total = performance.now() - t0;
       samples.sort();
       const channel = window.webkit.messageHandlers.qv;
       const floor = new Float64Array(Math.max(1, batches >> 1));
       for (let b = 0; b < floor.length; b++) {
         const s = performance.now();
         for (let i = 0; i < batch; i++) await channel.postMessage(0);
         floor[b] = (performance.now() - s) / batch;
       }
       floor.sort();
       return { median: samples[batches >> 1], p90: samples[Math.floor(batches * 0.9)], mean: total / (batches * batch),
                floor: floor[floor.length >> 1] };
     })().then(done, (e) => done({ error: String(e) }));`,
    [calls],
  )
  if (r.error) throw new Error(r.error)
  console.log(`roundtrip_calls ${calls}`)
  console.log(`roundtrip_median_ms ${r.median.toFixed(4)}`)
  console.log(`roundtrip_p90_ms ${r.p90.toFixed(4)}`)
  console.log(`roundtrip_mean_ms ${r.mean.toFixed(4)}`)
  console.log(`webkit_channel_floor_median_ms ${r.floor.toFixed(4)}`)
} finally {
  await app.stop()
}
