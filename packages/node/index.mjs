import korvel from './index.js';

export default korvel;
export const {
  Cancellation,
  Index,
  Bundle,
  Header,
  BundleBuilder,
  BundleDescriptor,
  Integrity,
  ErrorCode,
  readBundle,
  writeBundle,
  readBundleFromBuffer,
  writeBundleIntoBuffer,
  EXTENSION,
  MIME_TYPE,
  RUNTIME_VERSION,
  UPDATE_PROTOCOL_VERSION,
  Version,
  IntegrityPolicy,
  parseIntegrity,
  computeIntegrity,
  IntegrityAlgorithm,
} = korvel;
