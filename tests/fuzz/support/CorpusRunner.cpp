// Runs a fuzz target once over every file of the folders (or files) named on its command line.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstdio>

// Defined by the fuzz target this runner is linked with, so each program holds exactly one target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Returns 1 for an unreadable file and 0 otherwise, which main adds up. A target that aborts ends
// the whole run at that file.
int RunFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return 1;
    }
    const QByteArray bytes = file.readAll();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                           static_cast<std::size_t>(bytes.size()));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    int failures = 0;
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const QFileInfo info(QString::fromLocal8Bit(argv[i]));
        if (info.isDir()) {
            // Sorted by name, so runs repeat in the same order; subfolders are not entered.
            for (const QFileInfo& entry : QDir(info.filePath()).entryInfoList(QDir::Files, QDir::Name)) {
                failures += RunFile(entry.filePath());
                ++inputs;
            }
        } else {
            failures += RunFile(info.filePath());
            ++inputs;
        }
    }
    std::printf("%d inputs, %d unreadable\n", inputs, failures);
    // A run without inputs fails too, so an empty folder cannot pass as a success.
    return failures == 0 && inputs > 0 ? 0 : 1;
}
