#pragma once

// Made with Java's own providers, which share no code with OpenSSL. Keys are SubjectPublicKeyInfo; all is Base64.

namespace kvl::test {

constexpr char MESSAGE[] = R"({"id":"update-1"})";

constexpr char RSA_KEY[] =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCwXnxzwhLTGO9l9h/5UwKCnx6wIjr2g5xipSNBQc1vdTz4kaPhE96f5Vwj0SuIzvf+tOpMRsKw"
    "JWTZkTImjRs+7HEVVIsRL6SOQc3510t10zr+khLc+5hXmn1dCeVqXorOcz3101KQsd64TZzLxRqHioRAiqTZvwmF5zAURiZRLwIDAQAB";
constexpr char PKCS1_SIGNATURE[] =
    "SvmRlgxU2jb9QaSLCvoUqZf2XUAD7ubfMnaYbq1g3pRxYye6aJqeLII3JojtdDJrKbSBfYptrPDnCLSTlFSuri1VONq5n+ixCHxG1N9pF6gZkaGM"
    "4JG1WP/w2md/KmL7wU4PZx8kBd3ui8B+ueF7035j/y5rzaP1XTRqAbubJfc=";
constexpr char PKCS1_WITH_DIGEST_INFO[] =
    "FdKkm+/icbvNUcBh9dBboHixqUXxFdCTmqMaGG2zsGLSGGsyhrRxGddv2QH/4T0p6GtcBLORQ8YwEo20//HVBMcORNQKyjUYMUyvq7CEW0kUvB9I"
    "CCppJK7/GylOqtAvqw/Op+ebxgMXAID1r5gMm8CPP33yLcI0poXMnJ+F85Y=";
// Its first byte is zero.
constexpr char PSS_SIGNATURE[] =
    "AM5361DUC3tBw9JYQH43uvcK9xFpcVVK6GSlRGHt16ICMwjVRPQ41uCTeuQjszGRBRcYEJncHZtc8pIoKbU/IlmeTb/2VM/Kev+kRA7JKsqLRviO"
    "S6Is9+eRujkzUmF6Lj9BE9ASQmoqoQfeUiM8E0iOj9OPd232iop/otxkbPs=";
constexpr char PSS_WITH_SHORT_SALT[] =
    "YHonPjmNHOgTiEhvCSoKt1h31XBowZud8ZmEwYWjJmhzjNACH62+ZHJP9a5oAMBRV3iASJduNnZJPb1OtouyGZAypWEE6J1vGjb4Dgrpxy/RrcT+"
    "swgrAnntOJMSRf3uOsQSBH1u3c3pjwcWpDE64P8TxlJAo6C8Uo4xk29OYzE=";

constexpr char P256_KEY[] =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0zRV+M0ui2sryj6SUC9dE4WQI+bGq4cK7O9Nl4qwmh71r0fD2QXn5OKGg7F/UPRhRw5reDThRAp6"
    "a8/4ORyofw==";
constexpr char P256_SIGNATURE[] =
    "GMIXzvtEpYsyRxhhTZYSQQVcvyipxqKO+QMjdNgjkI9h4uWYpB6tmtjokfq3CMN0oxAwy1OJoaKct1/IIGKb2A==";
constexpr char P256_SIGNATURE_IN_DER[] =
    "MEYCIQD3oDqxFB/rMCxmBjsIWL+QdBuakoIE5QZaI72fNscNEQIhAJ4eVbskAyeAGqUbtUrtnGNsrrfKGJJFNcuDERpRhSwx";

constexpr char P384_KEY[] =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEhH88f9GstJ3MZ7tXyzCDTtU22dMr3jZ+BgbqEld777XOcBPrAIHPesTs/DLtc6mLqU+FVA2hZWfNS9Oi"
    "1D1ShHYQDfRLbUa0F39yoxfjwK9HhG3sjr9hAPIUEbeJqmiB";
constexpr char P384_SIGNATURE[] =
    "7j1oGjUukCHGHVLniK0li0Z9Dty4sqGotIXg9G+cjni3Lm8qpkj5KRR3HRevwfpN1DD9VBl+s+NxDstjQmC1NmBtzr1ow0cO0u6iBD0hKcPNW6qC"
    "/RqWxLKOyt1DE1+3";

constexpr char ED25519_KEY[] = "MCowBQYDK2VwAyEA4H9F9tPiLFv1ZtV+OLxV1dk4N12H5Ok4LrEi2KNoyiY=";
constexpr char ED25519_SIGNATURE[] =
    "3C/KRcPMG7HlbE7Vz7PCQOg2+M0A45iZUIUNoRc8+tGQINOWVBXOvjcgKbDqHVfJqjWDz51bGuS/u2j8FfElBA==";
constexpr char ED25519_WITH_ORDER_ADDED_TO_S[] =
    "3C/KRcPMG7HlbE7Vz7PCQOg2+M0A45iZUIUNoRc8+tF99MjzbnjgFg69IFPJFzbeqjWDz51bGuS/u2j8FfElFA==";

// Made with Node.js: a bare-digest PKCS#1 v1.5 signature of ZERO_LED_MESSAGE whose first byte is zero.
constexpr char ZERO_LED_RSA_KEY[] =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCmedSF328E2XI9jtxOgym4DZv+Y+Inx/026Va/cGClrsKCxdKJwUcMmar6SHDngeY5qJl1bzHI"
    "oL9r22xgOWNQaXoNlMoiBEd3+DNxpw3xalVyIzus98CFY8TsqjUP/UMnKyPoNYViKR/slo/n+SaI0cWqbgPg4dr6gIacyH9/sQIDAQAB";
constexpr char ZERO_LED_MESSAGE[] = R"({"id":"update-34"})";
constexpr char ZERO_LED_PKCS1_SIGNATURE[] =
    "ABj5O7yM9W0rBADgt2syDh3y3MF4nARIitYbuyNF4F1TMeLkiJb+TLnLdNAAWsKyjjGbioHXAsCQgFQSQgNBpzp4uMVxSaqZuiuymEoagT9vNyW4"
    "boQEC6xm4iZ0gJPWP1XD79kH8fQL35dCTPKKAcjzWQ4XL3ejAQ/ZnmVu2m4=";

}  // namespace kvl::test
