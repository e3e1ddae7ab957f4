// Minisign key pairs and signature files made with libsodium, for the update tests.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace sorvalen::testing {

inline std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the final NUL
  return out;
}

struct SigningKey {
  std::string key_id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  SigningKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }

  // The public-key file, wrapped in base64 as the build setting holds it.
  std::string public_key() const {
    const std::string file = "untrusted comment: minisign public key\n" +
                             b64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n";
    return b64(file);
  }

  std::string sign_raw(std::string_view data) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // A signature file for `data`: "Ed" signs the bytes, "ED" their BLAKE2b-512 digest.
  std::string signature(std::string_view data, std::string_view algorithm = "ED",
                        std::string_view trusted = "timestamp:1 file:sorvalen") const {
    std::string signed_data(data);
    if (algorithm == "ED") {
      signed_data.assign(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(signed_data.data()), signed_data.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    }
    const std::string sig = sign_raw(signed_data);
    const std::string global = sign_raw(sig + std::string(trusted));
    return "untrusted comment: signature\n" + b64(std::string(algorithm) + key_id + sig) + "\ntrusted comment: " +
           std::string(trusted) + "\n" + b64(global) + "\n";
  }
};

}  // namespace sorvalen::testing
