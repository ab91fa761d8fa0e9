// Compiled with tsc --strict by types.test.js, never run: the declarations as a host uses them.
import {
  Helper, Capture, Chunk, Drop, WavWriter, LevelMeter, FatalError, HelperDiedError, TavloError, UsageError,
} from '..';

async function record(signal: AbortSignal): Promise<number> {
  const helper: Helper = await Helper.start({ timeout: 5000, signal });
  const devices = await helper.devices({ signal });
  const capture: Capture = await helper.capture({
    mic: devices[0]?.uid, policy: 'drop', bufferSeconds: 2, restart: true, streamTimeout: 8000,
  });
  capture.on('drop', (drop: Drop) => drop.index + drop.samples);
  capture.on('streamstopped', (channel, detail) => `${channel}: ${detail}`);
  const meter = new LevelMeter({ floorDb: -50 });
  const wav = new WavWriter('mic.wav');
  let last = 0;
  for await (const chunk of capture.mic) {
    const c: Chunk = chunk;
    last = c.index + c.samples.length;
    meter.update(c);
    wav.write(c);
  }
  wav.end();
  await capture.stop({ timeout: 1000 });
  const at: number = capture.capturingAt;
  const status = await helper.quit();
  return last + at + (status.code ?? 0);
}

function explain(error: unknown): string {
  if (error instanceof FatalError) return error.errors.join(', ') + error.detail;
  if (error instanceof HelperDiedError) return error.stderrTail.join('\n');
  if (error instanceof UsageError) return error.message;
  if (error instanceof TavloError) return error.name;
  return String(error);
}

async function wrong(helper: Helper): Promise<void> {
  // @ts-expect-error an unknown option
  await helper.capture({ buffer: 1 });
  // @ts-expect-error a policy that does not exist
  await helper.capture({ policy: 'newest' });
  // @ts-expect-error samples are Int16Array, not Buffer
  const bytes: Uint8Array = (null as unknown as Chunk).samples;
}

export { record, explain, wrong };
