'use strict';

// Records the microphone and the system audio into mic.wav and system.wav, with a level meter per
// channel, until Ctrl-C; the files are valid however the recording ends.
const { pipeline } = require('node:stream/promises');
const { Helper, WavWriter, LevelMeter } = require('tavlododurod');

async function main() {
  const helper = await Helper.start(); // $TAVLO_HELPER, or TavloDodurod on the PATH
  const capture = await helper.capture(); // the default microphone and all system audio
  process.once('SIGINT', () => capture.stop().catch(() => {}));

  const meters = { mic: new LevelMeter(), system: new LevelMeter() };
  const show = setInterval(() => process.stderr.write(`\rmic ${meters.mic.bar()}  system ${meters.system.bar()}`), 200);
  const saved = ['mic', 'system'].map((name) => pipeline(
    capture[name],
    async function* meter(chunks) {
      for await (const chunk of chunks) {
        meters[name].update(chunk);
        yield chunk;
      }
    },
    new WavWriter(`${name}.wav`),
  ));
  try {
    await Promise.all(saved);
  } finally {
    clearInterval(show);
    await helper.quit();
  }
  process.stderr.write('\nsaved mic.wav and system.wav\n');
}

main().catch((error) => {
  process.stderr.write(`\n${error.message}\n`);
  process.exitCode = 1;
});
