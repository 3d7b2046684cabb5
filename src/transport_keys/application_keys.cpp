/*
 * Holds the public keys as compile-time text and looks them up by name through plain string
 * comparisons. The caller gets its own std::string copy, in the PEM form that
 * depot_verifier_rsa::set_public_key parses.
 */
#include "transport_keys/application_keys.h"

#include <string_view>

namespace norv::pipeline::depot_validators {
namespace {

// The raw literal keeps its line breaks, which PEM needs: the BEGIN line starts right after the
// opening parenthesis, and indenting the lines would put the spaces into the key text.
constexpr std::string_view k_updaterservice_key = R"PEM(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAoG/Lb0iK5ZtQmwD3Pvq7
RUXqv3Oi+DOV1RMAxrk5WDh/Se+eHC39hL+rwfCEnUfehBilxLQe+uxBlINkN/32
RoftvZkp7s98e4znT//Bp2ZN21yzfcGuHZC0ikTknJ5GjqNdgG+xMgolwaLFIjB8
vKqZeNAKpFfZeF9VIxdL1uDo/q2GpNzL/7fCTpaxz5LFOGu2Id56wY4vNDxWAACO
f4CESdYRb66MJeFK3/HTHy63ZUCMZrg8Ow6fZ7goZXFd8Qcrvmv8aJyqLbrlyKVE
8JK/hM5JYW1VBc6Y8JYmeybLi9ZYyzWt96aeaLfTLFedBkhtYwh2kxj0XsndHVMh
oQIDAQAB
-----END PUBLIC KEY-----
)PEM";

// A 4096-bit key, unlike the other two, which have 2048 bits. The test pins its size and its 800
// characters, so a replacement of another length has to change both places.
constexpr std::string_view k_tavrick_key = R"PEM(-----BEGIN PUBLIC KEY-----
MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEArV61pWYHsjIiwuT469Eb
2w/bg7bZfyMThv8HEnIq+zAmgpDFctfj8ToPI+9nW44qLX1xpv3AP9oRqjRj1CZE
84x74TMuzeeibkOc1mlxoj0vQXtT4zOfssJauLRvr25R12BGgu7V6z+1Cui5j4CG
bG35v2SV7wlwqHOVqFpDP0m7BJeixsSywRuBZAohhVHSjp2dOlp4nlqsBRzLBGuP
gcf7A5RlLKNM6AAzPYg34NvmNDD6QByP7xz9Jf4vpVu8jhuyq1mqRFjTHcfSbjio
qCn4xd5q07UsxLvNk/ycZmvK1IvHLN+OU6bJZD3tHEbHjWi3FvpEAtBHCWshJ1DI
gotZT1CzdR6hkKcWQwE2+Pyaqi+l6OsIFEjzvyPalbm73FRj7ckbnZ6ST23BZV/c
1KSFvcYwmGSM/8blc0YLoXdB16L/xBkWdMapk9kBpLP6SAr6SJm0TVPA14Af3ZBT
kbeLywQ+SPGYL1UTj4tFG7BjjgbJKr8V5ntagyGqCU5fqkYCahZ5Q3J2xvPrIc8L
O0vYA3BCIcqi29YpgwRvf6DDGNL4/Mv4wcYTRL/gGouUS8smWkGh2duS1Kozcj2y
Bz+d9dUsMMO5cz9dSFX3aMwv63mM4zJ4KZDpilIy0+78zkT6lh/lScT7YMIUN93d
TgaiKa8oSEW8CGnb+hy4rXcCAwEAAQ==
-----END PUBLIC KEY-----
)PEM";

// The test pins this text to 451 characters, final newline included.
constexpr std::string_view k_corvidaplus_key = R"PEM(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAqLM5m877M7AcQ2WQ3L85
iJUmVFna4lWs9ZdDxssKxZWaEiwYyi9dOByVwR8B5bn1e1zCkIALkEBcyiqTug6Q
EhAhas67GXwPslr01/O8e7OVCQWD16/PGg1zo/0uojIdW7JVesN3D62JnT2GKo4n
+hWGfsAGMn/HMu64CPK4Enw5TYef3moB27du9uCDaOgkG5I+zgaod6pUQL3dGO1j
CVFzIVYoHPftaC9xBp+mNQrr5GTQA0BPpunxQWXx7GNptHuJZqLIEm4LhQg3mxYz
pp/Vwcn6J9EO2cCNaWEsatnuaVN6OSTA7QWvAOpY8H18D6IaJwQhEFAj9obO/M1f
9QIDAQAB
-----END PUBLIC KEY-----
)PEM";

}  // namespace

// The comparison is case-sensitive and trims nothing. The result for an unknown name holds no PEM
// block, so set_public_key refuses it and a verifier without an earlier key stays unusable.
std::string get_application_key(const std::string& application_name) {
  if (application_name == "updaterservice") return std::string(k_updaterservice_key);
  if (application_name == "tavrick") return std::string(k_tavrick_key);
  if (application_name == "corvidaplus") return std::string(k_corvidaplus_key);
  return {};
}

}  // namespace norv::pipeline::depot_validators
