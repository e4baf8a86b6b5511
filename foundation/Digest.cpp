/*
 * Turns text into hexadecimal MD5 and SHA-1 digests through one shared helper around Qt's hash
 * class.
 */
#include "foundation/Digest.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace Norvex::Util {

namespace {

std::string HexDigest(const std::string& text, QCryptographicHash::Algorithm algorithm)
{
    // Borrows the bytes without copying them; `text` outlives the hash call, so the view stays
    // valid.
    const QByteArray bytes = QByteArray::fromRawData(text.data(), static_cast<int>(text.size()));
    return QCryptographicHash::hash(bytes, algorithm).toHex().toStdString();
}

} // namespace

std::string MD5(const std::string& text)
{
    return HexDigest(text, QCryptographicHash::Md5);
}

std::string SHA1(const std::string& text)
{
    return HexDigest(text, QCryptographicHash::Sha1);
}

} // namespace Norvex::Util
