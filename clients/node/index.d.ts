// Declarations of the package, self-contained so that they check without Node's own type
// package: the streams are declared by what a host uses of them.

export type ChannelName = 'mic' | 'system';
export type Policy = 'backpressure' | 'drop';

/** Samples of one channel; `index` is the first sample's place since the moment of `capturing`. */
export interface Chunk {
  channel: ChannelName;
  index: number;
  samples: Int16Array;
}

/** A span the drop policy dropped: `samples` samples from `index` on. */
export interface Drop {
  channel: ChannelName;
  index: number;
  samples: number;
}

export interface StatusEvent {
  event: string;
  detail?: string;
  [key: string]: unknown;
}

export interface Device { uid: string; name: string; isDefault: boolean }
export interface AudioSource { bundleId: string; name: string; hasAudio: boolean }
export interface Sources { mic: boolean; system: boolean }
export interface ExitStatus { code: number | null; signal: string | null }

export interface WaitOptions {
  /** Milliseconds. */
  timeout?: number;
  signal?: AbortSignal;
}

export interface StartOptions extends WaitOptions {
  path?: string;
  args?: string[];
  env?: Record<string, string | undefined>;
}

export interface CaptureOptions extends WaitOptions {
  mic?: string;
  app?: string;
  policy?: Policy;
  bufferSeconds?: number;
  highWaterMark?: number;
  restart?: boolean;
  /** Milliseconds without audio from a capturing helper before the capture fails. */
  streamTimeout?: number;
}

export interface Writable {
  write(chunk: unknown, callback?: (error?: Error | null) => void): boolean;
  end(callback?: () => void): this;
}

/** A Node Readable in object mode. */
export declare class ChannelStream implements AsyncIterable<Chunk> {
  readonly channel: ChannelName;
  readonly policy: Policy;
  /** Samples waiting to be read. */
  readonly held: number;
  /** The index of the next sample to arrive. */
  readonly next: number;
  /** Samples dropped by the drop policy. */
  readonly dropped: number;
  readonly readableLength: number;
  readonly readableHighWaterMark: number;
  readonly destroyed: boolean;
  read(): Chunk | null;
  pause(): this;
  resume(): this;
  destroy(error?: Error): this;
  pipe<T extends Writable>(destination: T, options?: { end?: boolean }): T;
  on(event: 'data', listener: (chunk: Chunk) => void): this;
  on(event: 'end' | 'close', listener: () => void): this;
  on(event: 'error', listener: (error: Error) => void): this;
  once(event: 'data', listener: (chunk: Chunk) => void): this;
  once(event: 'end' | 'close', listener: () => void): this;
  once(event: 'error', listener: (error: Error) => void): this;
  off(event: string, listener: (...args: any[]) => void): this;
  [Symbol.asyncIterator](): AsyncIterableIterator<Chunk>;
}

export declare class Capture {
  readonly mic: ChannelStream;
  readonly system: ChannelStream;
  readonly policy: Policy;
  /** The sources of the run that is on. */
  readonly sources: Sources;
  /** The sources' failures that came with the first start, such as a fallback. */
  readonly startErrors: string[];
  /** performance.now() in ms when `capturing` arrived: sample n is this + n / 16 ms. */
  readonly capturingAt: number;
  readonly dropped: { mic: number; system: number };
  stop(options?: WaitOptions): Promise<void>;
  on(event: 'event', listener: (event: StatusEvent) => void): this;
  on(event: 'streamstopped', listener: (channel: ChannelName, detail: string) => void): this;
  on(event: 'drop', listener: (drop: Drop) => void): this;
  on(event: 'restarted', listener: (sources: Sources) => void): this;
  on(event: 'restartfailed', listener: (error: FatalError) => void): this;
  on(event: 'end', listener: (error: Error | null) => void): this;
  once(event: 'event', listener: (event: StatusEvent) => void): this;
  once(event: 'streamstopped', listener: (channel: ChannelName, detail: string) => void): this;
  once(event: 'drop', listener: (drop: Drop) => void): this;
  once(event: 'restarted', listener: (sources: Sources) => void): this;
  once(event: 'restartfailed', listener: (error: FatalError) => void): this;
  once(event: 'end', listener: (error: Error | null) => void): this;
  off(event: string, listener: (...args: any[]) => void): this;
}

export declare class Helper {
  static start(options?: StartOptions): Promise<Helper>;
  readonly pid: number | undefined;
  readonly exited: Promise<ExitStatus>;
  devices(options?: WaitOptions): Promise<Device[]>;
  audioSources(options?: WaitOptions): Promise<AudioSource[]>;
  capture(options?: CaptureOptions): Promise<Capture>;
  /** Never rejects; `timeout` is the grace before the process is killed. */
  quit(options?: WaitOptions): Promise<ExitStatus>;
  on(event: 'event', listener: (event: StatusEvent) => void): this;
  on(event: 'exit', listener: (code: number | null, signal: string | null) => void): this;
  on(event: 'error', listener: (error: TavloError) => void): this;
  once(event: 'event', listener: (event: StatusEvent) => void): this;
  once(event: 'exit', listener: (code: number | null, signal: string | null) => void): this;
  once(event: 'error', listener: (error: TavloError) => void): this;
  off(event: string, listener: (...args: any[]) => void): this;
}

export declare class WavWriter implements Writable {
  constructor(path: string, options?: { highWaterMark?: number });
  readonly path: string;
  /** Samples written, silence for gaps included. */
  readonly samples: number;
  write(chunk: Chunk | Int16Array, callback?: (error?: Error | null) => void): boolean;
  end(callback?: () => void): this;
  on(event: 'finish' | 'close', listener: () => void): this;
  on(event: 'error', listener: (error: Error) => void): this;
}

export declare class LevelMeter {
  constructor(options?: { floorDb?: number; width?: number });
  /** dBFS of the last chunk, at least floorDb. */
  readonly db: number;
  update(chunk: Chunk | Int16Array): number;
  bar(): string;
}

export declare class TavloError extends Error {}
export declare class FatalError extends TavloError {
  readonly detail: string;
  readonly errors: string[];
}
export declare class HelperDiedError extends TavloError {
  readonly code: number | null;
  readonly signal: string | null;
  readonly stderrTail: string[];
}
/** The program could not be found or run. */
export declare class HelperNotFoundError extends HelperDiedError {}
export declare class ProtocolError extends TavloError {}
export declare class HelperTimeoutError extends TavloError {}
export declare class AbortError extends TavloError {
  readonly code: 'ABORT_ERR';
}
export declare class AlreadyCapturingError extends TavloError {}
/** Also an instance of TavloError. */
export declare class UsageError extends TypeError {}

export declare function percentEncode(value: string): string;
export declare function startCommand(sources?: { mic?: string; app?: string }): string;
