'use strict';

const { Helper, percentEncode, startCommand } = require('./helper');
const { Capture, ChannelStream } = require('./capture');
const { FrameDemuxer } = require('./frames');
const { WavWriter } = require('./wav');
const { LevelMeter } = require('./level');
const errors = require('./errors');

module.exports = {
  Helper,
  Capture,
  ChannelStream,
  FrameDemuxer,
  percentEncode,
  startCommand,
  WavWriter,
  LevelMeter,
  ...errors,
};
