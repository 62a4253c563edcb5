// The link's one use of libsrtp: a pure computation library like the G.729 coder, so it is
// called from here directly and its header reaches no other file.
#include "link/srtp.h"

#include <srtp2/auth.h>
#include <srtp2/cipher.h>
#include <srtp2/srtp.h>

// OpenSSL: AES-GCM, and AES-CTR where the CPU has no AES instructions for link/srtp_crypto.h's,
// through a cipher context made with the session (a new IV on it allocates nothing). Only
// its declarations: the library is loaded when a session first needs it (see LoadOpenSsl).
#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "link/srtp_crypto.h"
#include "platform/key_text.h"

namespace qv {

namespace {

// libsrtp, and the NSS it brings, are opened at the first keyed start: being loaded costs a
// call without keys ~0.6 MB of resident pages.
struct SrtpFunctions {
    decltype(&srtp_init) init;
    decltype(&srtp_create) create;
    decltype(&srtp_dealloc) dealloc;
    decltype(&srtp_protect) protect;
    decltype(&srtp_unprotect) unprotect;
    decltype(&srtp_protect_rtcp) protectRtcp;
    decltype(&srtp_unprotect_rtcp) unprotectRtcp;
    decltype(&srtp_replace_cipher_type) replaceCipherType;
    decltype(&srtp_replace_auth_type) replaceAuthType;
    decltype(&srtp_crypto_policy_set_rtp_default) policyAesCm80;  // the _80 one is a macro for it
    decltype(&srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32) policyAesCm32;
    decltype(&srtp_crypto_policy_set_aes_gcm_128_16_auth) policyAesGcm;
};
SrtpFunctions g_srtp;  // filled once, before any session is made

// Opens `soname` and has `find` fill each function pointer by its name: false if one is not
// there (the library is then never used).
template <typename Table>
bool OpenLibrary(const char* soname, Table&& find) {
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    return lib && find([lib](auto& function, const char* name) {
               function =
                   reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(lib, name));
               return function != nullptr;
           });
}

bool LoadSrtp() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = OpenLibrary(QV_LIBSRTP_SONAME, [](auto find) {
            return find(g_srtp.init, "srtp_init") && find(g_srtp.create, "srtp_create") &&
                   find(g_srtp.dealloc, "srtp_dealloc") && find(g_srtp.protect, "srtp_protect") &&
                   find(g_srtp.unprotect, "srtp_unprotect") &&
                   find(g_srtp.protectRtcp, "srtp_protect_rtcp") &&
                   find(g_srtp.unprotectRtcp, "srtp_unprotect_rtcp") &&
                   find(g_srtp.replaceCipherType, "srtp_replace_cipher_type") &&
                   find(g_srtp.replaceAuthType, "srtp_replace_auth_type") &&
                   find(g_srtp.policyAesCm80, "srtp_crypto_policy_set_rtp_default") &&
                   find(g_srtp.policyAesCm32, "srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32") &&
                   find(g_srtp.policyAesGcm, "srtp_crypto_policy_set_aes_gcm_128_16_auth");
        });
    });
    return ok;
}

struct SuiteInfo {
    SrtpSuite suite;
    const char* name;
    int keyBytes;  // master key and salt
};
constexpr SuiteInfo kSuites[] = {
    {SrtpSuite::AesCm128HmacSha1_80, "AES_CM_128_HMAC_SHA1_80", SRTP_AES_ICM_128_KEY_LEN_WSALT},
    {SrtpSuite::AesCm128HmacSha1_32, "AES_CM_128_HMAC_SHA1_32", SRTP_AES_ICM_128_KEY_LEN_WSALT},
    {SrtpSuite::AeadAes128Gcm, "AEAD_AES_128_GCM", SRTP_AES_GCM_128_KEY_LEN_WSALT},
};
static_assert(SRTP_AES_ICM_128_KEY_LEN_WSALT <= kSrtpMaxKeyBytes);
// Without an MKI a packet grows by its tag at most, and an SRTCP packet by its index too.
static_assert(SRTP_MAX_TAG_LEN + 4 <= kSrtpMaxTrailerBytes);

const SuiteInfo& Info(SrtpSuite suite) {
    for (const SuiteInfo& s : kSuites)
        if (s.suite == suite) return s;
    return kSuites[0];
}

void SetPolicy(SrtpSuite suite, bool shortRtcpTag, srtp_policy_t* policy) {
    switch (suite) {
        case SrtpSuite::AesCm128HmacSha1_80:
            g_srtp.policyAesCm80(&policy->rtp);
            g_srtp.policyAesCm80(&policy->rtcp);
            break;
        case SrtpSuite::AesCm128HmacSha1_32:
            // RFC 4568: the short tag is for SRTP only; SRTCP keeps the 80-bit tag.
            g_srtp.policyAesCm32(&policy->rtp);
            if (shortRtcpTag)
                g_srtp.policyAesCm32(&policy->rtcp);
            else
                g_srtp.policyAesCm80(&policy->rtcp);
            break;
        case SrtpSuite::AeadAes128Gcm:
            g_srtp.policyAesGcm(&policy->rtp);
            g_srtp.policyAesGcm(&policy->rtcp);
            break;
    }
}

// --- AES-128 in counter mode and HMAC-SHA1 for the library ---------------------------------
// The distribution's libsrtp does its AES-CM and HMAC-SHA1 through NSS, which makes and frees
// a context, with allocations and locks, for every packet: on the audio threads, and at many
// times the cost of the cipher itself. These two take the library's places for them (its
// srtp_replace_cipher_type/srtp_replace_auth_type); all state is made with the session. They
// run on link/srtp_crypto.h's AES and SHA-1, which keep a packet's cold cost small.

// A call without keys, or with AES-CM keys on a CPU with AES-NI, never needs libcrypto, and
// only being loaded costs a process ~1.4 MB of resident pages: it is opened on first use.
struct EvpFunctions {
    decltype(&EVP_CIPHER_CTX_new) ctxNew;
    decltype(&EVP_CIPHER_CTX_free) ctxFree;
    decltype(&EVP_CIPHER_CTX_ctrl) ctxCtrl;
    decltype(&EVP_EncryptInit_ex) encryptInit;
    decltype(&EVP_EncryptUpdate) encryptUpdate;
    decltype(&EVP_CipherInit_ex) cipherInit;
    decltype(&EVP_CipherUpdate) cipherUpdate;
    decltype(&EVP_CipherFinal_ex) cipherFinal;
    decltype(&EVP_aes_128_ctr) aes128Ctr;
    decltype(&EVP_aes_128_gcm) aes128Gcm;
};
EvpFunctions g_evp;  // filled once, before any session that uses it is made

bool LoadOpenSsl() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = OpenLibrary(QV_LIBCRYPTO_SONAME, [](auto find) {
            return find(g_evp.ctxNew, "EVP_CIPHER_CTX_new") &&
                   find(g_evp.ctxFree, "EVP_CIPHER_CTX_free") &&
                   find(g_evp.ctxCtrl, "EVP_CIPHER_CTX_ctrl") &&
                   find(g_evp.encryptInit, "EVP_EncryptInit_ex") &&
                   find(g_evp.encryptUpdate, "EVP_EncryptUpdate") &&
                   find(g_evp.cipherInit, "EVP_CipherInit_ex") &&
                   find(g_evp.cipherUpdate, "EVP_CipherUpdate") &&
                   find(g_evp.cipherFinal, "EVP_CipherFinal_ex") &&
                   find(g_evp.aes128Ctr, "EVP_aes_128_ctr") &&
                   find(g_evp.aes128Gcm, "EVP_aes_128_gcm");
        });
    });
    return ok;
}

struct IcmState {
    EVP_CIPHER_CTX* context;  // AES-128-CTR, keyed at init, where AesCtrAvailable() is false
    std::uint8_t offset[16];  // the salt, as RFC 3711 4.1.1 lays it out
    AesCtrState aes;          // otherwise
};

extern const srtp_cipher_type_t kIcmType;

// One cipher of ours: the library's record, our state and (`openSsl`) an OpenSSL context, all
// or none.
template <typename State>
srtp_err_status_t AllocCipher(srtp_cipher_t** out, const srtp_cipher_type_t* type, int keyLength,
                              int algorithm, bool openSsl, State** made) {
    if (openSsl && !LoadOpenSsl()) return srtp_err_status_alloc_fail;
    auto* c = static_cast<srtp_cipher_t*>(std::calloc(1, sizeof(srtp_cipher_t)));
    auto* state = static_cast<State*>(std::calloc(1, sizeof(State)));
    EVP_CIPHER_CTX* context = openSsl ? g_evp.ctxNew() : nullptr;
    if (!c || !state || (openSsl && !context)) {
        std::free(c);
        std::free(state);
        if (context) g_evp.ctxFree(context);
        return srtp_err_status_alloc_fail;
    }
    state->context = context;
    c->type = type;
    c->state = state;
    c->key_len = keyLength;
    c->algorithm = algorithm;
    *out = c;
    *made = state;
    return srtp_err_status_ok;
}

template <typename State>
srtp_err_status_t DeallocCipher(srtp_cipher_t* c) {
    if (!c) return srtp_err_status_bad_param;
    auto* state = static_cast<State*>(c->state);
    if (state->context) g_evp.ctxFree(state->context);  // clears the key schedule
    WipeMemory(state, sizeof(State));
    std::free(state);
    std::free(c);
    return srtp_err_status_ok;
}

srtp_err_status_t IcmAlloc(srtp_cipher_t** out, int keyLength, int) {
    if (keyLength != SRTP_AES_ICM_128_KEY_LEN_WSALT) return srtp_err_status_bad_param;
    IcmState* state = nullptr;
    return AllocCipher(out, &kIcmType, keyLength, SRTP_AES_ICM_128, !AesCtrAvailable(), &state);
}

srtp_err_status_t IcmDealloc(srtp_cipher_t* c) {
    return DeallocCipher<IcmState>(c);
}

srtp_err_status_t IcmInit(void* s, const std::uint8_t* key) {
    auto* state = static_cast<IcmState*>(s);
    std::memset(state->offset, 0, sizeof state->offset);
    std::memcpy(state->offset, key + 16, 14);  // the salt follows the 16-byte key
    if (AesCtrAvailable()) {
        AesCtrInit(&state->aes, key);
        AesCtrStart(&state->aes, state->offset);
        return srtp_err_status_ok;
    }
    return g_evp.encryptInit(state->context, g_evp.aes128Ctr(), nullptr, key, state->offset) == 1
               ? srtp_err_status_ok
               : srtp_err_status_init_fail;
}

// The counter block is offset XOR IV; CTR mode counts up from it. The library counts in the
// low 16 bits only, which no packet (nor key derivation) reaches the end of, so the two agree.
srtp_err_status_t IcmSetIv(void* s, std::uint8_t* iv, srtp_cipher_direction_t) {
    auto* state = static_cast<IcmState*>(s);
    std::uint8_t counter[16];
    for (int i = 0; i < 16; ++i) counter[i] = state->offset[i] ^ iv[i];
    if (AesCtrAvailable()) {
        AesCtrStart(&state->aes, counter);
        return srtp_err_status_ok;
    }
    return g_evp.encryptInit(state->context, nullptr, nullptr, nullptr, counter) == 1
               ? srtp_err_status_ok
               : srtp_err_status_cipher_fail;
}

// XORs the keystream into the buffer, going on from where the last call stopped.
srtp_err_status_t IcmEncrypt(void* s, std::uint8_t* buffer, unsigned int* length) {
    if (*length >= (1u << 20)) return srtp_err_status_terminus;  // 2^16 blocks
    if (AesCtrAvailable()) {
        AesCtrXor(&static_cast<IcmState*>(s)->aes, buffer, *length);
        return srtp_err_status_ok;
    }
    int written = 0;
    return g_evp.encryptUpdate(static_cast<IcmState*>(s)->context, buffer, &written, buffer,
                               static_cast<int>(*length)) == 1
               ? srtp_err_status_ok
               : srtp_err_status_cipher_fail;
}

// RFC 3711 B.2: the keystream's first two blocks.
const std::uint8_t kIcmKey[30] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7,
                                  0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c, 0xf0, 0xf1, 0xf2, 0xf3,
                                  0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
std::uint8_t kIcmNonce[16] = {};
const std::uint8_t kIcmPlain[32] = {};
const std::uint8_t kIcmCipher[32] = {
    0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1, 0x6d, 0xd9, 0x2b, 0x4e, 0xb4,
    0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02, 0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
const srtp_cipher_test_case_t kIcmTest = {30,         kIcmKey, kIcmNonce, 32, kIcmPlain, 32,
                                          kIcmCipher, 0,       nullptr,   0,  nullptr};

const srtp_cipher_type_t kIcmType = {
    IcmAlloc,  IcmDealloc,      IcmInit,
    nullptr,   IcmEncrypt,      IcmEncrypt,
    IcmSetIv,  nullptr,         "AES-128 counter mode (AES-NI or OpenSSL)",
    &kIcmTest, SRTP_AES_ICM_128};

// AES-128-GCM (RFC 7714) the same way: one context per session, a new IV on it per packet.
struct GcmState {
    EVP_CIPHER_CTX* context;
    int tagLength;
    bool encrypting;
};

extern const srtp_cipher_type_t kGcmType;

srtp_err_status_t GcmAlloc(srtp_cipher_t** out, int keyLength, int tagLength) {
    if (keyLength != SRTP_AES_GCM_128_KEY_LEN_WSALT || (tagLength != 16 && tagLength != 8))
        return srtp_err_status_bad_param;
    GcmState* state = nullptr;
    const srtp_err_status_t made =
        AllocCipher(out, &kGcmType, keyLength, SRTP_AES_GCM_128, true, &state);
    if (made == srtp_err_status_ok) state->tagLength = tagLength;
    return made;
}

srtp_err_status_t GcmDealloc(srtp_cipher_t* c) {
    return DeallocCipher<GcmState>(c);
}

// The library passes the 16-byte key; it makes the IV from the salt itself.
srtp_err_status_t GcmInit(void* s, const std::uint8_t* key) {
    auto* state = static_cast<GcmState*>(s);
    if (g_evp.cipherInit(state->context, g_evp.aes128Gcm(), nullptr, key, nullptr, 1) != 1 ||
        g_evp.ctxCtrl(state->context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1)
        return srtp_err_status_init_fail;
    return srtp_err_status_ok;
}

srtp_err_status_t GcmSetIv(void* s, std::uint8_t* iv, srtp_cipher_direction_t direction) {
    auto* state = static_cast<GcmState*>(s);
    if (direction != srtp_direction_encrypt && direction != srtp_direction_decrypt)
        return srtp_err_status_bad_param;
    state->encrypting = direction == srtp_direction_encrypt;
    return g_evp.cipherInit(state->context, nullptr, nullptr, nullptr, iv,
                            state->encrypting ? 1 : 0) == 1
               ? srtp_err_status_ok
               : srtp_err_status_init_fail;
}

srtp_err_status_t GcmSetAad(void* s, const std::uint8_t* aad, std::uint32_t length) {
    int written = 0;
    return g_evp.cipherUpdate(static_cast<GcmState*>(s)->context, nullptr, &written, aad,
                              static_cast<int>(length)) == 1
               ? srtp_err_status_ok
               : srtp_err_status_algo_fail;
}

srtp_err_status_t GcmEncrypt(void* s, std::uint8_t* buffer, unsigned int* length) {
    int written = 0;
    return g_evp.cipherUpdate(static_cast<GcmState*>(s)->context, buffer, &written, buffer,
                              static_cast<int>(*length)) == 1
               ? srtp_err_status_ok
               : srtp_err_status_cipher_fail;
}

srtp_err_status_t GcmGetTag(void* s, std::uint8_t* tag, std::uint32_t* length) {
    auto* state = static_cast<GcmState*>(s);
    int written = 0;
    if (g_evp.cipherFinal(state->context, tag, &written) != 1 ||
        g_evp.ctxCtrl(state->context, EVP_CTRL_GCM_GET_TAG, state->tagLength, tag) != 1)
        return srtp_err_status_algo_fail;
    *length = static_cast<std::uint32_t>(state->tagLength);
    return srtp_err_status_ok;
}

// The buffer ends in the tag; it is checked before the length loses it.
srtp_err_status_t GcmDecrypt(void* s, std::uint8_t* buffer, unsigned int* length) {
    auto* state = static_cast<GcmState*>(s);
    if (*length < static_cast<unsigned>(state->tagLength)) return srtp_err_status_bad_param;
    const int body = static_cast<int>(*length) - state->tagLength;
    int written = 0;
    std::uint8_t rest[16];
    if (g_evp.ctxCtrl(state->context, EVP_CTRL_GCM_SET_TAG, state->tagLength, buffer + body) != 1 ||
        g_evp.cipherUpdate(state->context, buffer, &written, buffer, body) != 1 ||
        g_evp.cipherFinal(state->context, rest, &written) != 1)
        return srtp_err_status_auth_fail;
    *length = static_cast<unsigned>(body);
    return srtp_err_status_ok;
}

// AES-GCM's published test case 4 (key, then the 12-byte salt the library adds).
const std::uint8_t kGcmKey[28] = {0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a,
                                  0x8f, 0x94, 0x67, 0x30, 0x83, 0x08, 0xca, 0xfe, 0xba, 0xbe,
                                  0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
std::uint8_t kGcmIv[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
const std::uint8_t kGcmPlain[60] = {
    0xd9, 0x31, 0x32, 0x25, 0xf8, 0x84, 0x06, 0xe5, 0xa5, 0x59, 0x09, 0xc5, 0xaf, 0xf5, 0x26,
    0x9a, 0x86, 0xa7, 0xa9, 0x53, 0x15, 0x34, 0xf7, 0xda, 0x2e, 0x4c, 0x30, 0x3d, 0x8a, 0x31,
    0x8a, 0x72, 0x1c, 0x3c, 0x0c, 0x95, 0x95, 0x68, 0x09, 0x53, 0x2f, 0xcf, 0x0e, 0x24, 0x49,
    0xa6, 0xb5, 0x25, 0xb1, 0x6a, 0xed, 0xf5, 0xaa, 0x0d, 0xe6, 0x57, 0xba, 0x63, 0x7b, 0x39};
const std::uint8_t kGcmAad[20] = {0xfe, 0xed, 0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xfe, 0xed,
                                  0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xab, 0xad, 0xda, 0xd2};
const std::uint8_t kGcmCipher[76] = {
    0x42, 0x83, 0x1e, 0xc2, 0x21, 0x77, 0x74, 0x24, 0x4b, 0x72, 0x21, 0xb7, 0x84, 0xd0, 0xd4, 0x9c,
    0xe3, 0xaa, 0x21, 0x2f, 0x2c, 0x02, 0xa4, 0xe0, 0x35, 0xc1, 0x7e, 0x23, 0x29, 0xac, 0xa1, 0x2e,
    0x21, 0xd5, 0x14, 0xb2, 0x54, 0x66, 0x93, 0x1c, 0x7d, 0x8f, 0x6a, 0x5a, 0xac, 0x84, 0xaa, 0x05,
    0x1b, 0xa3, 0x0b, 0x39, 0x6a, 0x0a, 0xac, 0x97, 0x3d, 0x58, 0xe0, 0x91, 0x5b, 0xc9, 0x4f, 0xbc,
    0x32, 0x21, 0xa5, 0xdb, 0x94, 0xfa, 0xe9, 0x5a, 0xe7, 0x12, 0x1a, 0x47};
const srtp_cipher_test_case_t kGcmTest = {28,         kGcmKey, kGcmIv,  60, kGcmPlain, 76,
                                          kGcmCipher, 20,      kGcmAad, 16, nullptr};

const srtp_cipher_type_t kGcmType = {GcmAlloc,  GcmDealloc,      GcmInit,
                                     GcmSetAad, GcmEncrypt,      GcmDecrypt,
                                     GcmSetIv,  GcmGetTag,       "AES-128-GCM (OpenSSL)",
                                     &kGcmTest, SRTP_AES_GCM_128};

struct HmacState {
    HmacSha1Key key;
    Sha1State work;
};

extern const srtp_auth_type_t kHmacType;

srtp_err_status_t HmacAlloc(srtp_auth_t** out, int keyLength, int outLength) {
    if (keyLength > 64 || outLength > 20) return srtp_err_status_bad_param;
    auto* a = static_cast<srtp_auth_t*>(std::calloc(1, sizeof(srtp_auth_t)));
    auto* state = static_cast<HmacState*>(std::calloc(1, sizeof(HmacState)));
    if (!a || !state) {
        std::free(a);
        std::free(state);
        return srtp_err_status_alloc_fail;
    }
    a->type = &kHmacType;
    a->state = state;
    a->key_len = keyLength;
    a->out_len = outLength;
    a->prefix_len = 0;
    *out = a;
    return srtp_err_status_ok;
}

srtp_err_status_t HmacDealloc(srtp_auth_t* a) {
    if (!a) return srtp_err_status_bad_param;
    WipeMemory(a->state, sizeof(HmacState));
    std::free(a->state);
    std::free(a);
    return srtp_err_status_ok;
}

srtp_err_status_t HmacInit(void* s, const std::uint8_t* key, int keyLength) {
    auto* state = static_cast<HmacState*>(s);
    if (keyLength < 0 || keyLength > 64) return srtp_err_status_bad_param;
    HmacSha1Init(&state->key, key, static_cast<std::size_t>(keyLength));
    state->work = state->key.inner;
    return srtp_err_status_ok;
}

srtp_err_status_t HmacStart(void* s) {
    auto* state = static_cast<HmacState*>(s);
    state->work = state->key.inner;
    return srtp_err_status_ok;
}

srtp_err_status_t HmacUpdate(void* s, const std::uint8_t* buffer, int length) {
    Sha1Update(&static_cast<HmacState*>(s)->work, buffer, static_cast<std::size_t>(length));
    return srtp_err_status_ok;
}

srtp_err_status_t HmacCompute(void* s, const std::uint8_t* buffer, int length, int tagLength,
                              std::uint8_t* tag) {
    auto* state = static_cast<HmacState*>(s);
    if (tagLength < 0 || tagLength > 20) return srtp_err_status_bad_param;
    std::uint8_t digest[20];
    Sha1Update(&state->work, buffer, static_cast<std::size_t>(length));
    HmacSha1Finish(state->key, &state->work, digest);
    std::memcpy(tag, digest, static_cast<std::size_t>(tagLength));
    WipeMemory(digest, sizeof digest);
    return srtp_err_status_ok;
}

// RFC 2202, test case 1.
const std::uint8_t kHmacKey[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                   0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
const std::uint8_t kHmacData[8] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
const std::uint8_t kHmacTag[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                   0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
const srtp_auth_test_case_t kHmacTest = {20, kHmacKey, 8, kHmacData, 20, kHmacTag, nullptr};

const srtp_auth_type_t kHmacType = {HmacAlloc,
                                    HmacDealloc,
                                    HmacInit,
                                    HmacCompute,
                                    HmacUpdate,
                                    HmacStart,
                                    "HMAC-SHA1 (AES-NI/SHA-NI or portable)",
                                    &kHmacTest,
                                    SRTP_HMAC_SHA1};

bool InitLibrary() {
    static std::once_flag once;
    static bool ok = false;
    // A second srtp_init in one process (a host, or GStreamer's plugin, started the library
    // first) fails only at registering the library's debug module again: it is running.
    std::call_once(once, [] {
        if (!LoadSrtp()) return;
        const srtp_err_status_t status = g_srtp.init();
        ok = (status == srtp_err_status_ok || status == srtp_err_status_bad_param) &&
             g_srtp.replaceCipherType(&kIcmType, SRTP_AES_ICM_128) == srtp_err_status_ok &&
             g_srtp.replaceAuthType(&kHmacType, SRTP_HMAC_SHA1) == srtp_err_status_ok;
    });
    return ok;
}

// AES-GCM takes the library's place when a key first asks for it (its self-test loads
// libcrypto); until then no session of that suite exists.
bool InitGcm() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = LoadOpenSsl() &&
             g_srtp.replaceCipherType(&kGcmType, SRTP_AES_GCM_128) == srtp_err_status_ok;
    });
    return ok;
}

// One session of one direction; the key copy the library was given is wiped at once (the
// library keeps only what it derived from it).
srtp_t MakeSession(const SrtpKey& key, srtp_ssrc_type_t type, std::uint32_t ssrc,
                   bool shortRtcpTag = false) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    SetPolicy(key.suite, shortRtcpTag, &policy);
    policy.ssrc.type = type;
    policy.ssrc.value = ssrc;
    unsigned char material[kSrtpMaxKeyBytes];
    std::memcpy(material, key.material, key.length);
    policy.key = material;
    policy.window_size = 128;
    policy.allow_repeat_tx = 0;
    srtp_t session = nullptr;
    if (g_srtp.create(&session, &policy) != srtp_err_status_ok) session = nullptr;
    WipeMemory(material, sizeof material);
    return session;
}

SrtpVerdict Verdict(srtp_err_status_t status) {
    switch (status) {
        case srtp_err_status_ok:
            return SrtpVerdict::Ok;
        case srtp_err_status_auth_fail:
            return SrtpVerdict::AuthFailed;
        case srtp_err_status_replay_fail:
        case srtp_err_status_replay_old:
            return SrtpVerdict::Replayed;
        case srtp_err_status_bad_param:
        case srtp_err_status_parse_err:
            return SrtpVerdict::Malformed;
        default:
            return SrtpVerdict::Failed;
    }
}

std::uint32_t Word(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

}  // namespace

// The AES-CM suites' RTP state, per direction: `send`/`receive` null where the library does
// that direction. Made at Create, so the audio threads allocate nothing.
struct SrtpOwnRtp {
    bool sending = false, receiving = false;
    std::uint32_t ssrc = 0;  // ours, as the packets carry it
    SrtpRtpKeys send{}, receive{};
    SrtpIndexState sent{};
    std::uint32_t peerSsrc[kSrtpMaxPeerStreams] = {};
    SrtpIndexState received[kSrtpMaxPeerStreams] = {};
    int peers = 0;
};

namespace {

bool OwnRtpSuite(SrtpSuite suite) {
    return suite == SrtpSuite::AesCm128HmacSha1_80 || suite == SrtpSuite::AesCm128HmacSha1_32;
}

int RtpTagBytes(SrtpSuite suite) {
    return suite == SrtpSuite::AesCm128HmacSha1_32 ? 4 : 10;
}

}  // namespace

void SrtpKey::Wipe() {
    qv::WipeMemory(material, sizeof material);
    length = 0;
}

const char* SrtpSuiteName(SrtpSuite suite) {
    return Info(suite).name;
}

int SrtpKeyBytes(SrtpSuite suite) {
    return Info(suite).keyBytes;
}

bool ParseSdesKey(std::string_view text, SrtpKey* out, const char** reason) {
    const char* why = nullptr;
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    auto trim = [&](std::string_view s) {
        while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
        while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
        return s;
    };
    auto nextWord = [&](std::string_view& s) {
        s = trim(s);
        std::size_t n = 0;
        while (n < s.size() && !isBlank(s[n])) ++n;
        std::string_view word = s.substr(0, n);
        s.remove_prefix(n);
        return word;
    };
    std::string_view rest = text;
    std::string_view suiteWord = nextWord(rest);
    // The whole a=crypto value may be given: its tag number comes first.
    if (!suiteWord.empty() && suiteWord.find_first_not_of("0123456789") == std::string_view::npos)
        suiteWord = nextWord(rest);
    std::string_view params = nextWord(rest);
    const SuiteInfo* suite = nullptr;
    for (const SuiteInfo& s : kSuites)
        if (suiteWord == s.name) suite = &s;
    SrtpKey key;
    if (suiteWord.empty() || params.empty()) {
        why = "not in the form SUITE inline:KEY";
    } else if (!suite) {
        why =
            "unknown crypto suite (AES_CM_128_HMAC_SHA1_80, AES_CM_128_HMAC_SHA1_32 or "
            "AEAD_AES_128_GCM)";
    } else if (!trim(rest).empty()) {
        why = "session parameters after the key are not supported";
    } else if (params.substr(0, 7) != "inline:") {
        why = "the key parameter does not start with inline:";
    } else if (params.find(';') != std::string_view::npos) {
        why = "only one key may be given";
    } else {
        params.remove_prefix(7);
        const std::size_t bar = params.find('|');
        std::string_view encoded = params.substr(0, bar);
        std::string_view lifetime, mki;
        if (bar != std::string_view::npos) {
            std::string_view tail = params.substr(bar + 1);
            const std::size_t bar2 = tail.find('|');
            lifetime = tail.substr(0, bar2);
            if (bar2 != std::string_view::npos) mki = tail.substr(bar2 + 1);
            // "a|1:4" is an MKI without a lifetime.
            if (mki.empty() && lifetime.find(':') != std::string_view::npos) {
                mki = lifetime;
                lifetime = {};
            }
        }
        const bool lifetimeOk =
            lifetime.empty() ||
            (lifetime.substr(0, 2) == "2^" && lifetime.size() > 2 &&
             lifetime.substr(2).find_first_not_of("0123456789") == std::string_view::npos) ||
            lifetime.find_first_not_of("0123456789") == std::string_view::npos;
        const int n = Base64Decode(encoded, key.material, kSrtpMaxKeyBytes);
        if (!mki.empty()) {
            why = "keys with an MKI are not supported";
        } else if (!lifetimeOk) {
            why = "the key lifetime is not a number";
        } else if (n < 0) {
            why = "the key is not valid base64 or is too long";
        } else if (n != suite->keyBytes) {
            why = suite->keyBytes == 30 ? "key and salt must be 30 bytes for this suite"
                                        : "key and salt must be 28 bytes for this suite";
        } else {
            key.suite = suite->suite;
            key.length = static_cast<std::uint8_t>(n);
        }
    }
    if (why) {
        key.Wipe();
        if (reason) *reason = why;
        return false;
    }
    *out = key;
    key.Wipe();
    return true;
}

int FormatSdesKey(const SrtpKey& key, char* out, int size) {
    const int head =
        std::snprintf(out, static_cast<std::size_t>(size), "%s inline:", SrtpSuiteName(key.suite));
    if (head < 0 || head >= size) return head;
    return head + static_cast<int>(Base64Encode(key.material, key.length, out + head,
                                                static_cast<std::size_t>(size - head)));
}

bool GenerateSrtpKey(SrtpSuite suite, SrtpKey* out) {
    SrtpKey key;
    key.suite = suite;
    key.length = static_cast<std::uint8_t>(SrtpKeyBytes(suite));
    if (!FillRandomBytes(key.material, key.length)) return false;
    *out = key;
    key.Wipe();
    return true;
}

bool CSrtpSession::Create(const SrtpKey& send, const SrtpKey& receive, std::uint32_t ssrcAsSent,
                          const char** error, SrtpRtpPath path) {
    Destroy();
    if (!InitLibrary()) {
        *error = LoadSrtp() ? "the SRTP library did not start"
                            : "the SRTP library (" QV_LIBSRTP_SONAME ") could not be loaded";
        return false;
    }
    if ((send.suite == SrtpSuite::AeadAes128Gcm || receive.suite == SrtpSuite::AeadAes128Gcm) &&
        !InitGcm()) {
        *error = "AES-GCM is not available (libcrypto did not load)";
        return false;
    }
    // The library keeps an SSRC as its header bytes read in network order.
    std::uint32_t ssrc;
    const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(&ssrcAsSent);
    ssrc = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
    srtp_t out = MakeSession(send, ssrc_specific, ssrc);
    srtp_t in = MakeSession(receive, ssrc_any_inbound, 0);
    srtp_t inShort = receive.suite == SrtpSuite::AesCm128HmacSha1_32
                         ? MakeSession(receive, ssrc_any_inbound, 0, true)
                         : nullptr;
    if (!out || !in || (receive.suite == SrtpSuite::AesCm128HmacSha1_32 && !inShort)) {
        for (srtp_t s : {out, in, inShort})
            if (s) g_srtp.dealloc(s);
        *error = "the SRTP sessions could not be made for these keys";
        return false;
    }
    m_send = out;
    m_receive = in;
    m_receiveShortRtcp = inShort;
    m_peerStreamCount = 0;
    const bool own = path == SrtpRtpPath::Fastest && AesCtrAvailable();
    if (own && (OwnRtpSuite(send.suite) || OwnRtpSuite(receive.suite))) {
        m_ownRtp = new (std::nothrow) SrtpOwnRtp;
        if (!m_ownRtp) {
            Destroy();
            *error = "no memory for the SRTP sessions";
            return false;
        }
        m_ownRtp->ssrc = ssrcAsSent;
        if (OwnRtpSuite(send.suite)) {
            m_ownRtp->sending = true;
            SrtpRtpDeriveKeys(send.material, RtpTagBytes(send.suite), &m_ownRtp->send);
        }
        if (OwnRtpSuite(receive.suite)) {
            m_ownRtp->receiving = true;
            SrtpRtpDeriveKeys(receive.material, RtpTagBytes(receive.suite), &m_ownRtp->receive);
        }
    }
    return true;
}

void CSrtpSession::Destroy() {
    // The library clears its key schedules as it frees them.
    if (m_send) g_srtp.dealloc(static_cast<srtp_t>(m_send));
    if (m_receive) g_srtp.dealloc(static_cast<srtp_t>(m_receive));
    if (m_receiveShortRtcp) g_srtp.dealloc(static_cast<srtp_t>(m_receiveShortRtcp));
    m_send = nullptr;
    m_receive = nullptr;
    m_receiveShortRtcp = nullptr;
    m_peerStreamCount = 0;
    if (m_ownRtp) {
        WipeMemory(m_ownRtp, sizeof *m_ownRtp);
        delete m_ownRtp;
        m_ownRtp = nullptr;
    }
}

SrtpVerdict CSrtpSession::ProtectRtp(std::uint8_t* packet, int* length) {
    if (!m_send) return SrtpVerdict::Failed;
    if (m_ownRtp && m_ownRtp->sending) {
        // The library has a stream for our SSRC alone.
        if (*length < 12 || Word(packet + 8) != m_ownRtp->ssrc) return SrtpVerdict::Failed;
        return SrtpRtpProtect(m_ownRtp->send, m_ownRtp->sent, packet, length);
    }
    return Verdict(g_srtp.protect(static_cast<srtp_t>(m_send), packet, length));
}

SrtpVerdict CSrtpSession::ProtectRtcp(std::uint8_t* packet, int* length) {
    if (!m_send) return SrtpVerdict::Failed;
    return Verdict(g_srtp.protectRtcp(static_cast<srtp_t>(m_send), packet, length));
}

// A new peer SSRC costs the library a copy of its template: their number is bounded.
SrtpVerdict CSrtpSession::AdmitStream(const std::uint8_t* packet, int length, int ssrcOffset,
                                      std::uint32_t* ssrc) {
    if (length < ssrcOffset + 4) return SrtpVerdict::Malformed;
    *ssrc = Word(packet + ssrcOffset);
    for (int i = 0; i < m_peerStreamCount; ++i)
        if (m_peerStreams[i] == *ssrc) return SrtpVerdict::Ok;
    return m_peerStreamCount < kSrtpMaxPeerStreams ? SrtpVerdict::Ok : SrtpVerdict::TooManyStreams;
}

void CSrtpSession::NoteStream(std::uint32_t ssrc) {
    for (int i = 0; i < m_peerStreamCount; ++i)
        if (m_peerStreams[i] == ssrc) return;
    if (m_peerStreamCount < kSrtpMaxPeerStreams) m_peerStreams[m_peerStreamCount++] = ssrc;
}

SrtpVerdict CSrtpSession::UnprotectRtp(std::uint8_t* packet, int* length) {
    if (!m_receive) return SrtpVerdict::Failed;
    std::uint32_t ssrc = 0;
    const SrtpVerdict admitted = AdmitStream(packet, *length, 8, &ssrc);
    if (admitted != SrtpVerdict::Ok) return admitted;
    if (m_ownRtp && m_ownRtp->receiving) {
        SrtpOwnRtp& own = *m_ownRtp;
        int k = 0;
        while (k < own.peers && own.peerSsrc[k] != ssrc) ++k;
        if (k == kSrtpMaxPeerStreams) return SrtpVerdict::TooManyStreams;
        // A new SSRC starts from a fresh window; it is kept only once a packet is authentic.
        SrtpIndexState fresh{};
        SrtpIndexState& state = k < own.peers ? own.received[k] : fresh;
        const SrtpVerdict v = SrtpRtpUnprotect(own.receive, state, packet, length);
        if (v == SrtpVerdict::Ok) {
            if (k == own.peers) {
                own.peerSsrc[k] = ssrc;
                own.received[k] = fresh;
                ++own.peers;
            }
            NoteStream(ssrc);
        }
        return v;
    }
    const SrtpVerdict v = Verdict(g_srtp.unprotect(static_cast<srtp_t>(m_receive), packet, length));
    if (v == SrtpVerdict::Ok) NoteStream(ssrc);
    return v;
}

SrtpVerdict CSrtpSession::UnprotectRtcp(std::uint8_t* packet, int* length, bool* shortTag) {
    if (shortTag) *shortTag = false;
    if (!m_receive) return SrtpVerdict::Failed;
    std::uint32_t ssrc = 0;
    const SrtpVerdict admitted = AdmitStream(packet, *length, 4, &ssrc);
    if (admitted != SrtpVerdict::Ok) return admitted;
    int n = *length;
    SrtpVerdict v = Verdict(g_srtp.unprotectRtcp(static_cast<srtp_t>(m_receive), packet, &n));
    // A failed check leaves the packet as it came (HMAC is checked before decryption). Read
    // with the 80-bit tag, a short-tagged packet fails in ways that say nothing of it (too
    // short, an index that is not its own), so the second reading's verdict counts unless the
    // first was a plain authentication failure or a replay.
    if (v != SrtpVerdict::Ok && m_receiveShortRtcp) {
        int m = *length;
        const SrtpVerdict second =
            Verdict(g_srtp.unprotectRtcp(static_cast<srtp_t>(m_receiveShortRtcp), packet, &m));
        if (second == SrtpVerdict::Ok) {
            n = m;
            if (shortTag) *shortTag = true;
        }
        if (second == SrtpVerdict::Ok || second == SrtpVerdict::Replayed ||
            (v != SrtpVerdict::AuthFailed && v != SrtpVerdict::Replayed))
            v = second;
    }
    if (v == SrtpVerdict::Ok) {
        *length = n;
        NoteStream(ssrc);
    }
    return v;
}

}  // namespace qv
