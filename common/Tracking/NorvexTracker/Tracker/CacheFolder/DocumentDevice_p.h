#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QIODevice>

namespace Norvex::Tracking {

// A cache document read through an open descriptor, as the XML reader asks for it: the text
// ends at the first NUL byte (what follows one is never part of a document), and reading
// stops past `limit` bytes, so a document that grew while it was read is not taken whole.
// Takes ownership of the descriptor.
class DocumentDevice : public QIODevice
{
public:
    DocumentDevice(int fd, qint64 limit);
    ~DocumentDevice() override;
    DocumentDevice(const DocumentDevice&) = delete;
    DocumentDevice& operator=(const DocumentDevice&) = delete;

    bool isSequential() const override { return true; }

    // The file could not be read to its end: what was read says nothing about the document.
    bool ReadFailed() const { return m_failed; }
    // More than `limit` bytes came before the end.
    bool Exceeded() const { return m_exceeded; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    int m_fd;
    qint64 m_left;
    bool m_ended = false;
    bool m_failed = false;
    bool m_exceeded = false;
};

} // namespace Norvex::Tracking
