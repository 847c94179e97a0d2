// Korvel packs a web app into one file (`BundleBuilder`), finds its current version (`Source`), answers a web view
// from it (`BundleProtocol`) and keeps it up to date (`Remote`, `Updater`).
//
// Throughout:
// - An enumeration is an object of plain values, so `HttpMethod.Get` and 'get' are the same thing.
// - A numeric option is an unsigned 32-bit integer, read as Node-API reads one: a fraction is dropped, and a number out
//   of range wraps modulo 2^32, so -1 is 4294967295 and NaN and Infinity are 0. Times are in milliseconds, sizes in
//   bytes.
// - A field that is absent is left out or undefined, never null. A result that is absent is null.
// - An argument of the wrong type throws a `StatusError` at once, even from a method that returns a Promise.
// - `@throws` names the shape of every other failure. A method that returns a Promise rejects with it.

export {};

/** Node.js's Buffer. In a project without Node.js's types, the Uint8Array that it also is. */
type Buffer = typeof globalThis extends { Buffer: { alloc(size: number): infer B } }
  ? B
  : ReturnType<typeof Uint8Array.of>;

type ValueOf<Enumeration> = Enumeration[keyof Enumeration];

// Errors. The four shapes are plain Errors, not classes: tell them apart by `name` and `code`.

/** An argument or a `this` that cannot be used. Null in place of a record is the host's own TypeError instead. */
export interface StatusError extends Error {
  /** The name of a Node-API status, such as 'InvalidArg' or 'StringExpected'. */
  code: string;
}

/** A failure whose {@link ErrorCode} opens its message: "[code=core.bundle_not_found] bundle not found". */
export interface CodedMessageError extends Error {
  code: 'GenericFailure' | 'InvalidArg';
}

/** A failure with its {@link ErrorCode} in `code`. */
export interface CodedError extends Error {
  code: ErrorCode;
}

/** A {@link CodedError} with a name of its own. */
export interface KorvelError extends CodedError {
  name: 'KorvelError';
}

export type ErrorCode = ValueOf<typeof ErrorCode>;
export const ErrorCode: {
  /** A file cannot be read or written, or a bundle ends too soon. */
  readonly CoreIo: 'core.io';
  /** An entry has 4 GiB or more. */
  readonly CoreCompress: 'core.compress';
  /** An entry's stored data is malformed. */
  readonly CoreDecompress: 'core.decompress';
  /** An index cannot be encoded. */
  readonly CoreEncode: 'core.encode';
  /** An index is malformed. */
  readonly CoreDecode: 'core.decode';
  /** A URI or a header of a protocol's request or answer is not valid. */
  readonly CoreHttp: 'core.http';
  /** Reserved: nothing fails with it. */
  readonly CoreHttpInvalidUri: 'core.http_invalid_uri';
  /** A {@link Cancellation} ended the download. */
  readonly CoreCancelled: 'core.cancelled';
  /** A download waited too long for its turn. A request that takes too long is `CoreHttpClient`. */
  readonly CoreTimeout: 'core.timeout';
  /** The file is no bundle. */
  readonly CoreInvalidMagicNum: 'core.invalid_magic_num';
  /** The bundle is of an unknown format version. */
  readonly CoreInvalidVersion: 'core.invalid_version';
  /** The header is damaged, or the seed is wrong. */
  readonly CoreInvalidHeaderChecksum: 'core.invalid_header_checksum';
  /** The index is damaged, or the seed is wrong. */
  readonly CoreInvalidIndexChecksum: 'core.invalid_index_checksum';
  /** An entry is damaged, or the seed is wrong. */
  readonly CoreChecksumMismatch: 'core.checksum_mismatch';
  /** The bundle has no current version, or its file is missing. */
  readonly CoreBundleNotFound: 'core.bundle_not_found';
  /** A bundle's name or version is not valid; see {@link Source}. */
  readonly CoreInvalidFilepath: 'core.invalid_filepath';
  /** A manifest or an update is not the JSON it should be. */
  readonly CoreJson: 'core.json';
  /** The {@link ProxyResolver} gave no server. */
  readonly CoreCannotResolveProxyServer: 'core.cannot_resolve_proxy_server';
  /** A request could not be made or finished: its URL, the connection, TLS, redirects or the time-out. */
  readonly CoreHttpClient: 'core.http_client';
  /** The update server answered with a status of failure. */
  readonly CoreRemoteHttp: 'core.remote_http';
  /** The update server's answer has a malformed header, or is larger than 16 MiB. */
  readonly CoreBadRemoteResponse: 'core.bad_remote_response';
  /** `baseUrl` is empty or no URI. */
  readonly CoreInvalidRemoteConfig: 'core.invalid_remote_config';
  /** Two keys have one id. */
  readonly CoreInvalidUpdaterConfig: 'core.invalid_updater_config';
  /** An integrity string is malformed. */
  readonly CoreInvalidIntegrity: 'core.invalid_integrity';
  /** Reserved: nothing fails with it. */
  readonly CoreIntegrityRequired: 'core.integrity_required';
  /** A bundle does not match its integrity string, or has none under the policy 'strict'. */
  readonly CoreIntegrityVerifyFailed: 'core.integrity_verify_failed';
  /** A signature is malformed. */
  readonly CoreInvalidSignature: 'core.invalid_signature';
  /** A key's data is no public key of its algorithm and format. */
  readonly CoreInvalidSignatureKey: 'core.invalid_signature_key';
  /** A signature is expected, but the answer has none or the updater has no key of that id. */
  readonly CoreExpectSignatureNotFound: 'core.expect_signature_not_found';
  /** A signature does not match. */
  readonly CoreSignatureVerifyFailed: 'core.signature_verify_failed';
  /** Anything else, such as a {@link SignatureVerifyFunction} that failed. */
  readonly CoreGeneric: 'core.generic';
  readonly InvalidHeaderName: 'invalid_header_name';
  readonly InvalidHeaderValue: 'invalid_header_value';
  /** A key's algorithm, format and kind of data do not go together. */
  readonly InvalidSignatureKey: 'invalid_signature_key';
  /** Reserved: nothing fails with it. */
  readonly Napi: 'napi';
};

// Bundles

/** The extension of a bundle file, without the dot. */
export const EXTENSION: 'kvl';

/** The media type of a bundle file. */
export const MIME_TYPE: 'application/korvel';

/** The version of the file format. */
export type Version = ValueOf<typeof Version>;
export const Version: { readonly V1: 'v1' };

export interface ChecksumWriteOptions {
  /** @default 0 */
  seed?: number;
}

export interface BundleBuilderOptions {
  /** Has no effect: the header is always written with the seed 0. */
  header?: { checksum?: ChecksumWriteOptions };
  /** Has no effect: the index is always written with the seed 0. */
  index?: { checksum?: ChecksumWriteOptions };
  /**
   * For the entries. With a seed other than 0 they can be read only through a {@link LoadedDescriptor} or a
   * {@link BundleProtocol}, whose source has that seed in {@link SourceOptions.dataRead}.
   */
  dataChecksum?: ChecksumWriteOptions;
}

/** Collects a web app's files. The same entries give the same bytes, in whatever order they came. */
export class BundleBuilder {
  /** @param version 'v1' by default. */
  constructor(version?: Version);

  get version(): Version;

  /**
   * Compresses `data` at once, and keeps it under `path`. It returns when that is done: on the calling thread, and for
   * data of more than 4 MiB on other threads too, a MiB at a time.
   *
   * @param path Kept as it is. **It needs its leading "/" to be served**: '/index.html', not 'index.html'.
   * @param contentType By default the type that the data shows, or else that of the path's extension.
   * @param headers Sent with the entry, except content-type and content-length. Names are put in lower case.
   * @returns Whether an entry was replaced.
   * @throws {CodedError}
   */
  insertEntry(path: string, data: Uint8Array, contentType?: string | null, headers?: Record<string, string>): boolean;

  /** @returns Whether there was such an entry. */
  removeEntry(path: string): boolean;

  containsEntry(path: string): boolean;

  /** Sorted. */
  entryPaths(): string[];

  /**
   * The builder keeps its entries, and keeps `options` for later builds that are given none.
   *
   * @throws {CodedError}
   */
  build(options?: BundleBuilderOptions): Bundle;
}

/** A whole bundle in memory. It cannot be constructed: build, read or fetch one. */
export class Bundle {
  private constructor();
  private readonly brand: never;

  /** The bundle's header and index, read in place: the descriptor keeps this bundle alive for as long as it is. */
  descriptor(): BundleDescriptor;

  /**
   * An entry's content, checked against its checksum with the seed 0. Null if there is no such entry.
   *
   * @throws {CodedError}
   */
  getData(path: string): Buffer | null;

  /**
   * An entry's checksum as it is stored, unverified. Null if there is no such entry.
   *
   * @throws {CodedError}
   */
  getDataChecksum(path: string): number | null;
}

/**
 * A bundle's header and index, with which single entries are read from its file at `filepath`. It cannot be
 * constructed: see {@link Bundle.descriptor} and {@link Source.fetchDescriptor}.
 */
export class BundleDescriptor {
  private constructor();

  /** Read in place: the header keeps this descriptor alive for as long as it is. */
  header(): Header;
  /** Read in place: the index keeps this descriptor alive for as long as it is. */
  index(): Index;

  /**
   * Like {@link Bundle.getData}. It blocks while it reads the file.
   *
   * @throws {CodedError}
   */
  getData(filepath: string, path: string): Buffer | null;

  /**
   * Like {@link Bundle.getDataChecksum}. It blocks while it reads the file.
   *
   * @throws {CodedError}
   */
  getDataChecksum(filepath: string, path: string): number | null;

  /**
   * Like {@link getData}, without blocking.
   *
   * @throws {CodedMessageError}
   */
  asyncGetData(filepath: string, path: string): Promise<Buffer | null>;

  /**
   * Like {@link getDataChecksum}, without blocking.
   *
   * @throws {CodedMessageError}
   */
  asyncGetDataChecksum(filepath: string, path: string): Promise<number | null>;
}

/** The start of a bundle file. It cannot be constructed: see {@link BundleDescriptor.header}. */
export class Header {
  private constructor();

  version(): Version;

  /** The size of the encoded index, without its checksum. */
  indexSize(): number;

  /** Where in the file the entries' data starts. */
  indexEndOffset(): bigint;
}

/** The numbers are cut to their low 32 bits. */
export interface IndexEntry {
  /** Where the stored data starts, counted from {@link Header.indexEndOffset}. */
  offset: number;
  /** The size of the stored data, without its checksum. */
  len: number;
  /** Whether `len` is 0. That is not so for an empty file: see `contentLength`. */
  isEmpty: boolean;
  contentType: string;
  /** The size of the content before compression. */
  contentLength: number;
  headers: Record<string, string>;
}

/** A bundle's table of contents. It cannot be constructed: see {@link BundleDescriptor.index}. */
export class Index {
  private constructor();

  containsPath(path: string): boolean;
  getEntry(path: string): IndexEntry | null;

  /** A copy of every entry, by path. */
  entries(): Record<string, IndexEntry>;
}

/**
 * Reads a whole bundle file. Its header and index are checked now, each entry when it is read.
 *
 * @throws {CodedMessageError}
 */
export function readBundle(filepath: string): Promise<Bundle>;

/**
 * Like {@link readBundle}, from a copy of `buffer`.
 *
 * @throws {CodedError}
 */
export function readBundleFromBuffer(buffer: Uint8Array): Bundle;

/**
 * Creates or overwrites the file in place, not atomically. Its folder must exist.
 *
 * @returns The file's size.
 * @throws {CodedMessageError}
 */
export function writeBundle(bundle: Bundle, filepath: string): Promise<bigint>;

/**
 * The bytes of the bundle's file.
 *
 * @throws {CodedError}
 */
export function writeBundleIntoBuffer(bundle: Bundle): Buffer;

// Integrity

export type IntegrityAlgorithm = ValueOf<typeof IntegrityAlgorithm>;
export const IntegrityAlgorithm: {
  readonly Sha256: 'sha256';
  readonly Sha384: 'sha384';
  readonly Sha512: 'sha512';
};

export type IntegrityPolicy = ValueOf<typeof IntegrityPolicy>;
export const IntegrityPolicy: {
  /** A bundle must have an integrity string, and match it. */
  readonly Strict: 'strict';
  /** A bundle that has an integrity string must match it. */
  readonly Optional: 'optional';
  /** Nothing is checked. */
  readonly Off: 'off';
};

/** A digest and its algorithm. It cannot be constructed: see {@link computeIntegrity} and {@link parseIntegrity}. */
export class Integrity {
  private constructor();

  /** The integrity string: the algorithm, a colon, and the digest in Base64. */
  serialize(): string;

  /** Whether `data` has this digest. It hashes on the calling thread. */
  validate(data: Uint8Array): boolean;

  /** A copy of the digest. */
  value(): Buffer;
}

/** Hashes `data` on the calling thread. A bundle's integrity is that of its whole file. */
export function computeIntegrity(algorithm: IntegrityAlgorithm, data: Uint8Array): Integrity;

/**
 * Reads an integrity string. A digest of the wrong length is accepted, and matches nothing.
 *
 * @throws {KorvelError} 'core.invalid_integrity'
 */
export function parseIntegrity(text: string): Integrity;

// Sources

export type SourceKind = ValueOf<typeof SourceKind>;
export const SourceKind: {
  /** The folder that ships with the app. */
  readonly Builtin: 'builtin';
  /** The folder of downloads. */
  readonly Remote: 'remote';
};

/** Which bundles a source's integrity policy holds for. */
export type SourceIntegrityCheckMode = ValueOf<typeof SourceIntegrityCheckMode>;
export const SourceIntegrityCheckMode: {
  readonly All: 'all';
  readonly OnlyRemote: 'only_remote';
};

/** The `manifestVersion` of a manifest file. */
export type ManifestVersion = ValueOf<typeof ManifestVersion>;
export const ManifestVersion: { readonly V1: 1 };

export type ManifestBundleItemStatus = ValueOf<typeof ManifestBundleItemStatus>;
export const ManifestBundleItemStatus: {
  /** The version that its folder serves. */
  readonly Current: 'current';
  /** The version that a rollback returns to. */
  readonly Previous: 'previous';
  /** The version that an install makes current. */
  readonly Staged: 'staged';
  /** None of these, so a prune removes it. */
  readonly Orphan: 'orphan';
};

export type ManifestStageResultKind = ValueOf<typeof ManifestStageResultKind>;
export const ManifestStageResultKind: {
  readonly Staged: 'staged';
  /** The version is the current one, and was left as it is. */
  readonly InUse: 'in_use';
};

export type ManifestSetCurrentVersionResultKind = ValueOf<typeof ManifestSetCurrentVersionResultKind>;
export const ManifestSetCurrentVersionResultKind: {
  /** The version is now current, or was already. */
  readonly Settled: 'settled';
  /** The remote manifest has no such bundle. */
  readonly NotExists: 'not_exists';
  readonly VersionNotExists: 'version_not_exists';
};

export type ManifestRemoveResultKind = ValueOf<typeof ManifestRemoveResultKind>;
export const ManifestRemoveResultKind: {
  readonly Removed: 'removed';
  /** The remote manifest has no such bundle. */
  readonly NotExists: 'not_exists';
  readonly VersionNotExists: 'version_not_exists';
  /** The version is the current one, and `force` was not set. */
  readonly InUse: 'in_use';
};

export interface ChecksumReadOptions {
  /** @default true */
  verify?: boolean;
  /** @default 0 */
  seed?: number;
}

export interface SourceIntegrityOptions {
  /** @default 'optional' */
  policy?: IntegrityPolicy;
  /** @default 'only_remote' */
  checkMode?: SourceIntegrityCheckMode;
}

export interface SourceOptions {
  /** How a load or a fetch checks a bundle's header. */
  headerRead?: { checksum?: ChecksumReadOptions };
  /** How a load or a fetch checks a bundle's index. */
  indexRead?: { checksum?: ChecksumReadOptions };
  /** How a {@link LoadedDescriptor} and a {@link BundleProtocol} check entries. What is fetched ignores it. */
  dataRead?: { checksum?: ChecksumReadOptions };
  /** How a load or a fetch holds a whole file against the integrity string in its manifest. */
  integrity?: SourceIntegrityOptions;
  /**
   * How many files a removal or a prune deletes in one batch. 0 counts as 1.
   *
   * @default 256
   */
  removeBundleChunkSize?: number;
}

export interface SourceConfig {
  /** The bundles that ship with the app. It is only ever read. */
  builtinDir: string;
  /** The downloaded bundles. It is created when it is first written. */
  remoteDir: string;
  /**
   * Inside `builtinDir`, unless it is absolute.
   *
   * @default 'manifest.json'
   */
  builtinManifestFilepath?: string;
  /**
   * Inside `remoteDir`, unless it is absolute.
   *
   * @default 'manifest.json'
   */
  remoteManifestFilepath?: string;
  options?: SourceOptions;
}

export interface SourceVersion {
  source: SourceKind;
  version: string;
}

/** What a manifest records of one version. */
export interface ManifestVersionData {
  /** The integrity string of the version's file. */
  integrity?: string;
  metadata?: Record<string, string>;
}

export interface ManifestBundleItem {
  name: string;
  version: string;
  status: ManifestBundleItemStatus;
  data: ManifestVersionData;
}

export interface SourceBundleItem {
  source: SourceKind;
  item: ManifestBundleItem;
}

export interface ManifestStageData {
  version: string;
  /** It replaces what was recorded of the version. Empty by default. */
  data?: ManifestVersionData;
}

export interface ManifestRemoveData {
  versions: readonly string[];
  /**
   * Whether the current version may go too.
   *
   * @default false
   */
  force?: boolean;
}

/** How an edit of one version ended. Only `kind` tells: an edit that was refused does not reject. */
export interface ManifestEditResult<Kind> {
  name: string;
  version: string;
  kind: Kind;
}

export type ManifestStageResult = ManifestEditResult<ManifestStageResultKind>;
export type ManifestSetCurrentVersionResult = ManifestEditResult<ManifestSetCurrentVersionResultKind>;
export type ManifestRemoveResult = ManifestEditResult<ManifestRemoveResultKind>;

export interface ManifestPruneResult {
  name: string;
  prunedVersions: string[];
}

/**
 * An app's built-in and downloaded bundles: two folders, each with a manifest and files `<name>/<version>.kvl`.
 *
 * A name or a version is made of ASCII letters, digits, "-", "_" and ".", does not end in ".", and is no device name
 * such as "con" or "nul".
 *
 * Each manifest is read on first use, and a missing one is empty. An edit holds a lock that every process takes, from
 * reading the remote manifest's file to deleting what it unlisted, and saves it atomically and at most once; if it fails,
 * nothing has changed but when only the folder's sync after the rename failed, and the manifest is read again at the
 * next use. When the current version's file is gone, or fails its integrity check, the manifest is read again too if it
 * has changed. Where the file system has no advisory locks, edits of two processes at the same moment are not locked
 * against each other, and the later save wins.
 * The results of a batch are sorted by name, then by version.
 */
export class Source {
  private readonly brand: never;

  /**
   * Creates nothing and reads no file, but looks at what exists of the paths.
   *
   * @throws {KorvelError} 'core.invalid_filepath' for a remote folder or manifest that is the built-in one, or a
   *   manifest that is a bundle file (`<name>/<version>.kvl`) of either folder. Paths are compared by name, each made
   *   absolute from the working folder and normalised, and by the folder or file that what exists of them is now,
   *   through links.
   */
  constructor(config: SourceConfig);

  /**
   * The bundle's current version: the remote folder's if it has one, else the built-in one.
   *
   * @throws {CodedMessageError}
   */
  getVersion(name: string): Promise<SourceVersion | null>;

  /**
   * The version that an install would make current.
   *
   * @throws {CodedMessageError}
   */
  getRemoteStagedVersion(name: string): Promise<string | null>;

  /**
   * The version that a rollback would make current.
   *
   * @throws {CodedMessageError}
   */
  getRemotePreviousVersion(name: string): Promise<string | null>;

  /**
   * Null if the built-in manifest does not list the version.
   *
   * @throws {CodedMessageError}
   */
  getBuiltinVersionData(name: string, version: string): Promise<ManifestVersionData | null>;

  /**
   * Null if the remote manifest does not list the version.
   *
   * @throws {CodedMessageError}
   */
  getRemoteVersionData(name: string, version: string): Promise<ManifestVersionData | null>;

  /**
   * Every version of every bundle: the built-in ones, then the remote ones. The two manifests are read at once, and it
   * fails as soon as either read does, without waiting for the other.
   *
   * @throws {CodedMessageError}
   */
  listBundles(): Promise<SourceBundleItem[]>;

  /** @throws {CodedMessageError} */
  listBuiltinBundles(): Promise<SourceBundleItem[]>;

  /** @throws {CodedMessageError} */
  listRemoteBundles(): Promise<SourceBundleItem[]>;

  /**
   * Where the current version's file belongs, whether or not it is there.
   *
   * @throws {CodedMessageError}
   */
  resolveFilepath(name: string): Promise<string>;

  /**
   * Where a built-in version's file belongs, whether or not it is there.
   *
   * @throws {KorvelError} 'core.invalid_filepath'
   */
  getBuiltinBundleFilepath(name: string, version: string): string;

  /**
   * Where a remote version's file belongs, whether or not it is there.
   *
   * @throws {KorvelError} 'core.invalid_filepath'
   */
  getRemoteBundleFilepath(name: string, version: string): string;

  /**
   * Makes the current version ready to be read from. Its file is read and checked once; later loads of the same file
   * are answered from memory, until a read of the {@link LoadedDescriptor} finds the file gone. A file that is found gone,
   * or fails its integrity check, makes it read the remote manifest again, in case another process or `Source` has
   * deleted or replaced it in an edit that named another version or other bytes.
   *
   * @throws {KorvelError}
   */
  load(name: string): Promise<LoadedDescriptor>;

  /**
   * Makes the next load read and check the file again.
   *
   * @returns Whether anything was cached for the name.
   */
  unload(name: string): boolean;

  /**
   * Reads the current version into memory. Like every fetch, it reads and checks the file anew.
   *
   * @throws {CodedMessageError}
   */
  fetchBundle(name: string): Promise<Bundle>;

  /**
   * Reads the current version's header and index.
   *
   * @throws {CodedMessageError}
   */
  fetchDescriptor(name: string): Promise<BundleDescriptor>;

  /**
   * Reads a built-in version into memory, current or not.
   *
   * @throws {CodedMessageError}
   */
  fetchBuiltinBundle(name: string, version: string): Promise<Bundle>;

  /**
   * Reads a remote version into memory, current or not.
   *
   * @throws {CodedMessageError}
   */
  fetchRemoteBundle(name: string, version: string): Promise<Bundle>;

  /**
   * Records a version as the staged one. Its file is neither written nor looked at.
   *
   * @throws {CodedMessageError}
   */
  stageRemoteBundle(name: string, staged: ManifestStageData): Promise<ManifestStageResult>;

  /**
   * {@link stageRemoteBundle} for several bundles, by name, in one edit.
   *
   * @throws {CodedMessageError}
   */
  stageRemoteBundles(bundles: Record<string, ManifestStageData>): Promise<ManifestStageResult[]>;

  /**
   * Makes a listed version current, **without checking its file** as {@link Updater.install} does. The version that
   * was current becomes the previous one, except that going back to the previous one leaves none.
   *
   * @throws {CodedMessageError}
   */
  updateRemoteVersion(name: string, version: string): Promise<ManifestSetCurrentVersionResult>;

  /**
   * {@link updateRemoteVersion} for several bundles, by name, in one edit.
   *
   * @throws {CodedMessageError}
   */
  updateRemoteVersions(versions: Record<string, string>): Promise<ManifestSetCurrentVersionResult[]>;

  /**
   * Takes a version off the manifest, then deletes its file if it can.
   *
   * @param force Whether the current version may go too, so that the built-in one is served again. False by default.
   * @throws {CodedMessageError}
   */
  removeRemoteBundle(name: string, version: string, force?: boolean): Promise<ManifestRemoveResult>;

  /**
   * {@link removeRemoteBundle} for several bundles, by name, in one edit. One result for each version.
   *
   * @throws {CodedMessageError}
   */
  removeRemoteBundles(bundles: Record<string, ManifestRemoveData>): Promise<ManifestRemoveResult[]>;

  /**
   * Removes the listed versions that are neither current, previous nor staged.
   *
   * @throws {CodedMessageError}
   */
  pruneRemoteBundle(name: string): Promise<ManifestPruneResult>;

  /**
   * {@link pruneRemoteBundle} for several bundles in one edit.
   *
   * @throws {CodedMessageError}
   */
  pruneRemoteBundles(names: readonly string[]): Promise<ManifestPruneResult[]>;
}

/**
 * One version of a bundle, ready to be read from. It holds no open file, so reads fail with 'core.bundle_not_found'
 * once that version is removed. It cannot be constructed: see {@link Source.load}.
 */
export class LoadedDescriptor {
  private constructor();

  descriptor(): BundleDescriptor;

  /**
   * An entry's content, checked as {@link SourceOptions.dataRead} says. Null if there is no such entry.
   *
   * @throws {KorvelError}
   */
  getData(path: string): Promise<Buffer | null>;

  /**
   * An entry's checksum as it is stored, unverified. Null if there is no such entry.
   *
   * @throws {CodedMessageError}
   */
  getDataChecksum(path: string): Promise<number | null>;
}

// Protocols

/** In lower case: 'GET' is refused. */
export type HttpMethod = ValueOf<typeof HttpMethod>;
export const HttpMethod: {
  readonly Get: 'get';
  readonly Head: 'head';
  readonly Options: 'options';
  readonly Post: 'post';
  readonly Put: 'put';
  readonly Patch: 'patch';
  readonly Delete: 'delete';
  readonly Trace: 'trace';
  readonly Connect: 'connect';
};

/** Which part of a host is the bundle's name. */
export type HostnameSegment = ValueOf<typeof HostnameSegment>;
export const HostnameSegment: {
  /** "a.b.kvl" gives "a". */
  readonly First: 'first';
  /** "a.b.kvl" gives "a.b.kvl". */
  readonly Full: 'full';
  /** "a.b.kvl" gives "a.b". */
  readonly StripSuffix: 'strip_suffix';
};

/** How a URI's percent-decoded path becomes an entry's path. One whose last segment has a dot names a file. */
export type UriPathResolver = ValueOf<typeof UriPathResolver>;
export const UriPathResolver: {
  /** The path as it is. */
  readonly Exact: 'exact';
  /** "/docs" and "/docs/" give "/docs/index.html". */
  readonly DirectoryIndex: 'directory_index';
  /** "/docs" and "/docs/" give "/docs.html", and "/" gives "/index.html". */
  readonly HtmlExtension: 'html_extension';
};

/** Where in a URI the bundle's name is. */
export type UriBundleResolver =
  | {
      /** In the host, which is put in lower case. */
      type: 'hostname';
      /**
       * A number is the position of a label, from 0.
       *
       * @default 'first'
       */
      segment?: HostnameSegment | number;
      /**
       * Whether only a host that ends in ".kvl" names a bundle.
       *
       * @default false
       */
      allowKvlSuffixOnly?: boolean;
    }
  | {
      /** In the path. The segment stays part of the entry's path. */
      type: 'pathname';
      /**
       * The position among the non-empty segments.
       *
       * @default 0
       */
      segmentIndex?: number;
    };

export interface BundleProtocolOptions {
  /** By default the host's first label. */
  bundleResolver?: UriBundleResolver;
  /** @default 'directory_index' */
  pathResolver?: UriPathResolver;
}

export interface ProtocolResponse {
  status: number;
  /** Names are in lower case. Of a repeated header only the last value is given. */
  headers: Record<string, string>;
  body: Buffer;
}

/** Answers a web view's requests from the current version of the bundle that each one names. */
export class BundleProtocol {
  constructor(source: Source, options?: BundleProtocolOptions);

  /**
   * Answers 200, 404 for a missing entry, or 405 for a method other than GET and HEAD. A range header gets 206, with
   * each range cut to 1,024,000 bytes, or 416. `body` is ignored.
   *
   * A file that is found gone makes it read the remote manifest again and answer from the version that this names now.
   *
   * @throws {KorvelError} A missing bundle is 'core.bundle_not_found', not a 404.
   */
  handle(
    method: HttpMethod,
    uri: string,
    headers?: Record<string, string>,
    body?: Uint8Array | null,
  ): Promise<ProtocolResponse>;
}

/**
 * Finds the base URL of a request's server, such as 'http://localhost:3000'. It is one of:
 * - an object whose keys are hosts, without a port and in the case in which requests write them;
 * - a function of the request's whole URI. It must return a Promise; any failure of it counts as no server.
 *
 * A function that closes over its own {@link ProxyProtocol} keeps that from ever being collected.
 */
export type ProxyResolver = Record<string, string> | ((uri: string) => Promise<string | null | undefined>);

/** Forwards a web view's requests to a local server, such as one for development. */
export class ProxyProtocol {
  constructor(resolver: ProxyResolver);

  /**
   * Sends the request, with its path and query as written (dot segments too), to its server and gives the whole
   * answer, whatever its status. It follows redirects and has no time-out. An event stream (`text/event-stream`)
   * never ends: it fails as soon as its head comes, and its exchange is ended; but not one answered to HEAD, or with
   * 204 or 304, which have no body.
   *
   * @throws {KorvelError} 'core.http', 'core.cannot_resolve_proxy_server' or 'core.http_client'
   */
  handle(
    method: HttpMethod,
    uri: string,
    headers?: Record<string, string>,
    body?: Uint8Array | null,
  ): Promise<ProtocolResponse>;
}

// Signatures

/** The repository's docs/signing.md has a signer for each. */
export type SignatureAlgorithm = ValueOf<typeof SignatureAlgorithm>;
export const SignatureAlgorithm: {
  /**
   * **Not the standard form**: the padding is followed by the bare SHA-256 digest, with no DigestInfo. Sign with
   * `crypto.privateEncrypt(key, digest)`; the signature of `crypto.sign` does not verify.
   */
  readonly RsaPkcs1V1_5Sha256: 'rsa-pkcs1-v1_5-sha256';
  /** With a salt of exactly 32 bytes. */
  readonly RsaPssSha256: 'rsa-pss-sha256';
  /** Over SHA-256. The signature is r and s in 64 bytes, not DER. */
  readonly EcdsaSecp256r1: 'ecdsa-secp256r1';
  /** Over SHA-384. The signature is r and s in 96 bytes, not DER. */
  readonly EcdsaSecp384r1: 'ecdsa-secp384r1';
  readonly Ed25519: 'ed25519';
};

export type SignatureKeyFormat = ValueOf<typeof SignatureKeyFormat>;
export const SignatureKeyFormat: {
  /** For every algorithm. */
  readonly SpkiDer: 'spki_der';
  /** For every algorithm: "BEGIN PUBLIC KEY". */
  readonly SpkiPem: 'spki_pem';
  /** For RSA. */
  readonly Pkcs1Der: 'pkcs1_der';
  /** For RSA: "BEGIN RSA PUBLIC KEY". */
  readonly Pkcs1Pem: 'pkcs1_pem';
  /** For ECDSA: a point, compressed or not. */
  readonly Sec1: 'sec1';
  /** For Ed25519: 32 bytes. What follows them is ignored. */
  readonly Raw: 'raw';
};

/** PEM is given as a string, every other format as bytes. */
export type SignatureKeyData =
  | { format: 'spki_pem' | 'pkcs1_pem'; data: string }
  | { format: 'spki_der' | 'pkcs1_der' | 'sec1' | 'raw'; data: Uint8Array };

/**
 * A public key; of RSA, at most 4096 bits. One that cannot be used makes the call it is given to throw a
 * {@link CodedMessageError} at once, or a {@link KorvelError} for PEM that is no string.
 */
export interface SignatureKey {
  algorithm: SignatureAlgorithm;
  key: SignatureKeyData;
}

/**
 * Gets the body of an answer, and its signature as it was sent. It must return a Promise of a boolean; anything else
 * fails the check with 'core.generic'.
 *
 * A function that closes over its own {@link Updater} keeps that from ever being collected.
 */
export type SignatureVerifyFunction = (message: Buffer, signature: string) => Promise<boolean>;

export interface SignatureVerifyKey {
  /** Tells the server which key to sign with. Without one, the key is 'default'. */
  id?: string;
  verify: SignatureKey | SignatureVerifyFunction;
}

// The update server

/** Sent with every update check. An {@link Updater} passes over an update whose `runtimeVersion` is higher. */
export const RUNTIME_VERSION: 1;

/** Sent with every update check. */
export const UPDATE_PROTOCOL_VERSION: '1';

/** Ends the downloads that it is given to. Once cancelled it stays so. */
export class Cancellation {
  private readonly brand: never;

  constructor();

  cancel(): void;
  isCancelled(): boolean;
}

export interface BundleUpdate {
  name: string;
  version: string;
  /** By default `<baseUrl>/bundles/<name>/<version>`. */
  downloadUrl?: string;
  /** The integrity string of the bundle's file. */
  integrity?: string;
  metadata?: Record<string, string>;
}

export interface Update {
  id: string;
  /** A date and time of RFC 3339. */
  createdAt: string;
  /** The {@link RUNTIME_VERSION} that the update needs. */
  runtimeVersion: number;
  bundles: BundleUpdate[];
  metadata?: Record<string, string>;
}

/** The fields of an answer's kvl-signature header. */
export interface UpdateSignature {
  keyId: string;
  sig: string;
  alg: string;
}

export interface RemoteUpdateResponse {
  update: Update;
  etag?: string;
  /** As it was sent. It has been verified only if `expectSignature` was given. */
  signature?: UpdateSignature;
}

export interface HttpOptions {
  /** Sent with each request that has no header of that name. */
  defaultHeaders?: Record<string, string>;
  /** By default none is sent. */
  userAgent?: string;
  /**
   * Milliseconds for a whole request, **a download's body included**, and the wait for a connection. 0 is not "no
   * limit": every request times out, and so does Infinity, which reads as 0. The longest is 4294967295.
   *
   * @default 120000
   */
  timeout?: number;
  /** Has no effect. */
  readTimeout?: number;
  /** Has no effect. */
  connectTimeout?: number;
  /**
   * Milliseconds for which an idle connection is kept.
   *
   * @default 90000
   */
  poolIdleTimeout?: number;
  /** How many idle connections are kept for each host. By default all of them, which come to 6 at most. */
  poolMaxIdlePerHost?: number;
  /**
   * Whether a redirected request names the URL it came from.
   *
   * @default true
   */
  referer?: boolean;
  /**
   * Whether small writes are sent at once (TCP_NODELAY).
   *
   * @default true
   */
  tcpNodelay?: boolean;
}

/** The counts are cut to their low 32 bits. */
export interface DownloadProgress {
  downloadedBytes: number;
  /** Absent if the server did not say. */
  totalBytes?: number;
  /** After redirects. */
  url: string;
}

export interface RemoteConfig {
  /** An http or https URL. Updates are asked for at `<baseUrl>/update`. */
  baseUrl: string;
  http?: HttpOptions;
  /**
   * Called after each piece that a download writes, an {@link Updater}'s too. What it throws is an uncaught exception,
   * and does not end the download.
   *
   * A function that closes over its own {@link Remote}, or an `Updater` of it, keeps that from ever being collected.
   */
  onDownload?: (progress: DownloadProgress) => void;
}

export interface RemoteGetUpdateOptions {
  /** The `etag` of the answer that is known already. */
  etag?: string;
  /** Sent as kvl-update-channel. */
  channel?: string;
  /** The key that the answer must be signed with. **Without it nothing is verified.** */
  expectSignature?: SignatureVerifyKey;
}

/** The client of one update server. It follows up to 10 redirects, and uses the environment's proxies. */
export class Remote {
  private readonly brand: never;

  /**
   * @throws {KorvelError} For the base URL, a default header, or a user agent that cannot be a header value: the last is
   *   'core.http_client'.
   */
  constructor(config: RemoteConfig);

  /**
   * Asks for the newest update. Null if there is none (204), or if the one of `etag` still holds (304).
   *
   * @throws {KorvelError} When the check fails. A key that cannot be used throws as {@link SignatureKey} says.
   */
  getUpdate(options?: RemoteGetUpdateOptions): Promise<RemoteUpdateResponse | null>;

  /**
   * Streams `url` into a file, creating its folders. An existing file is overwritten once the server answers with
   * success, and removed if the download then fails.
   *
   * @throws {KorvelError}
   */
  download(url: string, filepath: string, cancellation?: Cancellation): Promise<void>;
}

// The updater

export interface UpdaterIntegrityOptions {
  /** @default 'optional' */
  policy?: IntegrityPolicy;
  /** Has no effect: an integrity string names its own algorithm. */
  algorithm?: IntegrityAlgorithm;
}

export interface UpdaterOptions {
  /** Sent with each check as kvl-update-channel. */
  channel?: string;
  /** How a file is checked before it becomes current. The source's own options play no part in that. */
  integrity?: UpdaterIntegrityOptions;
  /** The keys that {@link UpdaterGetUpdateOptions.expectSignatureKeyId} may name, each with an id of its own. */
  signature?: { keys?: readonly SignatureVerifyKey[] };
}

export interface UpdaterGetUpdateOptions {
  /**
   * The key that the answer must be signed with; the stored one stands in for it only if this key signed it too.
   * **Without it nothing is verified**, even if the updater has keys.
   */
  expectSignatureKeyId?: string;
}

export interface UpdaterDownloadOptions {
  /**
   * How many bundles are fetched at once. 0 counts as 1.
   *
   * @default 3
   */
  concurrency?: number;
  /**
   * Milliseconds to wait for the updater's earlier downloads, installs and rollbacks; 0 means no limit. The transfers
   * themselves are bound by {@link HttpOptions.timeout}.
   *
   * @default 0
   */
  timeout?: number;
}

/** The failure of one bundle among several. */
export interface UpdaterErrorResult {
  type: 'error';
  code: ErrorCode;
  message: string;
}

export interface UpdaterDownloadResult {
  name: string;
  version: string;
  integrity?: string;
  metadata?: Record<string, string>;
  result: { type: 'downloaded' } | UpdaterErrorResult;
}

export interface UpdaterTarget {
  name: string;
  /** The version that is expected to become current. By default, whichever is staged (or previous). */
  version?: string;
}

export interface UpdaterInstallResult {
  name: string;
  /** The target's `version`, if it had one. */
  targetVersion?: string;
  /** The version that is now current. Only with 'installed'. */
  installVersion?: string;
  result:
    | { type: 'installed' }
    /** The staged version is not the target's. */
    | { type: 'staged_version_not_matched' }
    /** Nothing is staged, or its file is missing. */
    | { type: 'staged_bundle_not_exists' }
    /** The file is no bundle, or fails the integrity check. */
    | { type: 'verify_failed' }
    | UpdaterErrorResult;
}

export interface UpdaterRollbackResult {
  name: string;
  /** The target's `version`, if it had one. */
  targetVersion?: string;
  /** The version that is now current. Only with 'rolled_back'. */
  rollbackVersion?: string;
  result:
    | { type: 'rolled_back' }
    /** The previous version is not the target's. */
    | { type: 'previous_version_not_matched' }
    /** There is no previous version, or its file is missing. */
    | { type: 'previous_bundle_not_exists' }
    /** The file is no bundle, or fails the integrity check. */
    | { type: 'verify_failed' }
    | UpdaterErrorResult;
}

/**
 * Keeps a source's remote folder up to date: {@link getUpdate}, {@link download}, {@link install}. Downloads, installs
 * and rollbacks take turns. **One bundle's failure does not reject**: look at each `result`.
 */
export class Updater {
  /**
   * Creates nothing and reads no file, but looks at what exists of the paths.
   *
   * @param updateFilepath The file in which the last accepted update is kept from one start to the next.
   * @throws {KorvelError} For two keys with one id. A key that cannot be used throws as {@link SignatureKey} says.
   *   'core.invalid_filepath' for an update file that is either manifest or a bundle file (`<name>/<version>.kvl`) of
   *   either folder, compared by name and through links as {@link Source} compares its folders.
   */
  constructor(source: Source, remote: Remote, updateFilepath: string, options?: UpdaterOptions);

  /**
   * Asks the server, and gives the newest known update with only those bundles whose version is not the current one.
   * An answer dated before the kept update does not replace it.
   *
   * @returns Null if there is no update, if no bundle is left, or if it needs a higher {@link RUNTIME_VERSION}.
   * @throws {KorvelError}
   */
  getUpdate(options?: UpdaterGetUpdateOptions): Promise<Update | null>;

  /**
   * Fetches the bundles and stages those that arrived; {@link install} checks them. A cancelled bundle's result is the
   * error 'core.cancelled'. A bundle of the version being served replaces that file at once, so it is checked first: it
   * must be a bundle, and match the integrity string that the manifest records (unless the policy is 'off'); else its
   * result is that error, 'core.integrity_verify_failed' for instance, and the file stays. A version asked for twice
   * is fetched once, from the first request, and staged with that request's integrity and metadata.
   *
   * @returns One result for each bundle, in the order in which they finished.
   * @throws {KorvelError} Only for `options.timeout`, or if the manifest cannot be read or saved.
   */
  download(
    bundles: readonly BundleUpdate[],
    options?: UpdaterDownloadOptions | null,
    cancellation?: Cancellation,
  ): Promise<UpdaterDownloadResult[]>;

  /**
   * Checks each target's staged version, a few at once, then makes those that pass current and prunes their bundles
   * in one edit, which saves the manifest once.
   *
   * @returns One result for each target, in their order.
   * @throws {KorvelError} Only if the manifest cannot be saved.
   */
  install(targets: readonly UpdaterTarget[]): Promise<UpdaterInstallResult[]>;

  /**
   * Like {@link install}, for each target's previous version; the version that is left is deleted. It goes back one
   * step only, and never to the built-in version: for that, see `force` of {@link Source.removeRemoteBundle}.
   *
   * @returns One result for each target, in their order.
   * @throws {KorvelError} Only if the manifest cannot be saved.
   */
  rollback(targets: readonly UpdaterTarget[]): Promise<UpdaterRollbackResult[]>;
}
