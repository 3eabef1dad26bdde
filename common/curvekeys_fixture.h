// The test key pairs of zmq_curve(7), as Z85 text and as their bytes in
// hexadecimal: keys whose values come from outside the project.
#pragma once

#include <string>

namespace curvetestkeys {

struct knownkey {
  const char* z85;
  const char* hex;
};

inline const knownkey clientpublic = {
    "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID",
    "BB88471D65E2659B30C55A5321CEBB5AAB2B70A398645C26DCA2B2FCB43FC518"};
inline const knownkey clientsecret = {
    "D:)Q[IlAW!ahhC2ac:9*A}h:p?([4%wOTJ%JR%cs",
    "7BB864B489AFA3671FBE69101F94B38972F24816DFB01B51656B3FEC8DFD0888"};
inline const knownkey serverpublic = {
    "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7",
    "54FCBA24E93249969316FB617C872BB0C1D1FF14800427C594CBFACF1BC2D652"};
inline const knownkey serversecret = {
    "JTKVSB%%)wK0E.X)V>+}o?pNmC{O&4W4b!Ni{Lh6",
    "8E0BDD697628B91D8F245587EE95C5B04D48963F79259877B49CD9063AEAD3B7"};

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace curvetestkeys
