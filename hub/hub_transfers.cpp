// Uploads and downloads of the library client.
#include "hub/hub_transfers.h"

#include "hub/hub_requests.h"
#include "shell/shown_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QUrl>

namespace {

// Something already sits at the path, even a dangling link.
bool occupied(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// "a.pdf", then "a (1).pdf", "a (2).pdf", …: the first name not taken.
QString freeTarget(const QString& folder, const QString& name) {
    const QDir dir(folder);
    const QString target = dir.filePath(name);
    if (!occupied(target)) return target;
    const QFileInfo info(target);
    const QString base = info.completeBaseName();
    const QString ext = info.suffix().isEmpty() ? QString() : '.' + info.suffix();
    for (int n = 1;; ++n) {
        const QString candidate = dir.filePath(QStringLiteral("%1 (%2)%3").arg(base, QString::number(n), ext));
        if (!occupied(candidate)) return candidate;
    }
}

// A name that the Hub gives is only a label: it must not lead out of the
// chosen folder nor name something the file system treats specially.
QString safeLocalName(const QString& name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        bool bad = c == '/' || c == '\\' || c.unicode() < 0x20;
#ifdef Q_OS_WIN
        bad = bad || QStringLiteral(":*?\"<>|").contains(c);
#endif
        out.append(bad ? QChar('_') : c);
    }
    bool onlyDots = true;
    for (const QChar c : out) onlyDots = onlyDots && (c == '.' || c == ' ');
    return onlyDots ? QString() : out;
}

}  // namespace

// One download in flight. Its bytes go to a part file beside the target;
// the part file is renamed to a free name once the body is complete and
// removed on every other outcome, so a failed download leaves nothing.
struct HubTransfers::Download : QObject {
    QPointer<HubTransfers> owner;
    QString displayName;
    QString folder;
    QString localName;
    QString plannedTarget;
    QFile part;
    qint64 written = 0;
    qint64 expected = -1;
    bool committed = false;
    QString writeError;

    ~Download() override {
        discard();
        if (owner && owner->downloads_.removeOne(this)) {
            emit owner->activeChanged();
            owner->showCurrent();
        }
    }

    void discard() {
        if (committed || part.fileName().isEmpty()) return;
        part.close();
        QFile::remove(part.fileName());
        part.setFileName(QString());
    }

    bool openPart() {
        for (int attempt = 0; attempt < 16; ++attempt) {
            const QString tag = QString::number(QRandomGenerator::global()->generate64(), 16);
            part.setFileName(QDir(folder).filePath(QStringLiteral(".kestro-%1.part").arg(tag)));
            if (part.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return true;
            if (!occupied(part.fileName())) break;
        }
        writeError = part.errorString();
        part.setFileName(QString());
        return false;
    }
};

HubTransfers::HubTransfers(HubRequests* requests, QObject* parent) : QObject(parent), requests_(requests) {}

HubTransfers::~HubTransfers() {
    for (Download* d : std::exchange(downloads_, {})) d->owner = nullptr;
}

void HubTransfers::setProgress(const QString& label, double progress) {
    if (label_ == label && progress_ == progress) return;
    label_ = label;
    progress_ = progress;
    emit progressChanged();
}

// The progress line shows the upload run while one goes, else the oldest
// download still moving.
void HubTransfers::showCurrent() {
    if (uploading_) {
        setProgress(uploadLabel_, uploadProgress_);
    } else if (!downloads_.isEmpty()) {
        const Download* d = downloads_.first();
        setProgress(QStringLiteral("下载 %1").arg(d->displayName),
                    d->expected > 0 ? qMin(1.0, double(d->written) / double(d->expected)) : -1.0);
    } else {
        setProgress(QString(), 0);
    }
}

// ---- upload -----------------------------------------------------------------

void HubTransfers::upload(const QString& libId, const QStringList& paths) {
    for (const QString& path : paths) queue_.append({libId, path});
    total_ += static_cast<int>(paths.size());
    if (uploading_) {
        // The running file's line shows the new total from its next report.
        uploadLabel_ = uploadLabel_.section(QStringLiteral("（"), 0, 0) +
                       QStringLiteral("（%1/%2）").arg(done_ + 1).arg(total_);
        showCurrent();
        return;
    }
    uploading_ = true;
    emit activeChanged();
    uploadNext();
}

void HubTransfers::endRun() {
    queue_.clear();
    total_ = 0;
    done_ = 0;
    uploading_ = false;
    emit activeChanged();
    showCurrent();
}

void HubTransfers::uploadNext() {
    if (queue_.isEmpty()) {
        const int count = done_;
        const QString libId = runLibId_;
        endRun();
        emit status(QStringLiteral("上传完成：%1 个文件").arg(count));
        emit notice(QStringLiteral("已上传 %1 个文件").arg(count));
        emit uploadsFinished(libId);
        return;
    }
    const Queued next = queue_.takeFirst();
    const QString name = QFileInfo(next.path).fileName();
    // The name goes to the Hub as it is on disk; the window shows it as
    // it shows the Hub's lists, without bidirectional controls.
    const QString shownName = withoutBidiControls(name);
    auto* file = new QFile(next.path);
    if (!file->open(QIODevice::ReadOnly)) {
        const QString why = file->errorString();
        delete file;
        endRun();
        emit failure(QStringLiteral("无法读取 %1：%2").arg(shownName, why));
        return;
    }
    const qint64 size = file->size();
    const QString query = HubRequests::encodeQuery({{"libId", next.libId}, {"name", name}, {"dir", QString()}});
    uploadLabel_ = QStringLiteral("上传 %1（%2/%3）").arg(shownName).arg(done_ + 1).arg(total_);
    uploadProgress_ = 0;
    showCurrent();
    emit status(QStringLiteral("正在上传 %1（%2/%3）").arg(shownName).arg(done_ + 1).arg(total_));

    HubRequests::Payload body;
    body.device = file;  // read piece by piece as the bytes go out; closes with the reply
    body.contentType = "application/octet-stream";
    runLibId_ = next.libId;
    QNetworkReply* reply = requests_->call(
        "/api/library/upload?" + query, "POST", body, QStringLiteral("上传 %1").arg(name), HubRequests::Busy::Quiet,
        [this](const QVariantMap&) {
            ++done_;
            uploadNext();
        },
        [this] { endRun(); });
    // The network layer closes a request with a report of 0 of 0 bytes; that
    // says nothing about this file and would flash "0%" after "100%".
    connect(reply, &QNetworkReply::uploadProgress, this, [this, size](qint64 sent, qint64 total) {
        if (size <= 0 || total <= 0) return;
        emit status(QStringLiteral("正在上传… %1%").arg(sent * 100 / size));
        uploadProgress_ = qMin(1.0, double(sent) / double(size));
        showCurrent();
    });
}

// ---- download ---------------------------------------------------------------

void HubTransfers::download(const QString& libId, const QString& fileId, const QString& displayName,
                            const QString& folder) {
    auto d = std::make_unique<Download>();
    d->owner = this;
    d->displayName = displayName;
    d->folder = folder;
    d->localName = safeLocalName(displayName);
    if (d->localName.isEmpty()) d->localName = safeLocalName(fileId);
    if (d->localName.isEmpty()) d->localName = QStringLiteral("download");
    d->plannedTarget = freeTarget(folder, d->localName);
    if (!d->openPart()) {
        emit failure(QStringLiteral("无法写入 %1：%2").arg(d->plannedTarget, d->writeError));
        return;
    }

    QNetworkReply* reply =
        requests_->fetch("/api/library/download?" + HubRequests::encodeQuery({{"libId", libId}, {"fileId", fileId}}));
    // Only a few MiB wait in memory when the disk is slower than the network.
    reply->setReadBufferSize(4 * 1024 * 1024);
    Download* raw = d.release();
    raw->setParent(reply);  // the part file goes with the reply unless committed
    downloads_.append(raw);
    emit activeChanged();
    emit status(QStringLiteral("正在下载 %1…").arg(displayName));
    showCurrent();

    // Bytes go to disk as they arrive; memory holds only what is in flight.
    connect(reply, &QNetworkReply::readyRead, raw, [this, reply, raw] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray chunk = reply->readAll();
        if (status >= 400 || !raw->writeError.isEmpty()) return;
        if (raw->part.write(chunk) == chunk.size()) {
            raw->written += chunk.size();
        } else {
            raw->writeError = raw->part.errorString();
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
        }
        if (!downloads_.isEmpty() && downloads_.first() == raw) showCurrent();
    });
    connect(reply, &QNetworkReply::metaDataChanged, raw, [reply, raw] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid()) raw->expected = length.toLongLong();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, raw] { finishDownload(raw, reply); });
}

void HubTransfers::finishDownload(Download* d, QNetworkReply* reply) {
    requests_->release(reply);
    d->owner = nullptr;
    if (downloads_.removeOne(d)) {
        emit activeChanged();
        showCurrent();
    }
    // Whatever goes wrong below, the part file is gone before the failure
    // is reported.
    auto failWith = [this, d](const QString& text) {
        d->discard();
        emit failure(text);
    };
    if (d->writeError.isEmpty() && reply->error() == QNetworkReply::NoError) {
        const QByteArray rest = reply->readAll();
        if (d->part.write(rest) != rest.size() || !d->part.flush()) d->writeError = d->part.errorString();
        d->written += rest.size();
    }
    if (!d->writeError.isEmpty()) {
        failWith(QStringLiteral("无法写入 %1：%2").arg(d->plannedTarget, d->writeError));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        const QString why = HubRequests::cutReason(reply);
        failWith(QStringLiteral("下载 %1 失败：%2").arg(d->displayName, why.isEmpty() ? reply->errorString() : why));
        return;
    }
    // The download asks for the stored bytes as they are; a reply in some
    // content coding would land other bytes than the file, and its promised
    // length would describe the coded form.
    const QByteArray coding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!coding.isEmpty() && coding != "identity") {
        failWith(QStringLiteral("下载 %1 失败：%2")
                     .arg(d->displayName, QStringLiteral("服务端发来的是 %1 编码的内容，无法核对").arg(
                                               QString::fromLatin1(coding))));
        return;
    }
    // A server that hangs up early on a "Connection: close" reply can be
    // taken by the network layer for a complete answer; the promised length
    // tells the difference, and a short file must not land under the name.
    const QVariant promised = reply->header(QNetworkRequest::ContentLengthHeader);
    if (promised.isValid() && promised.toLongLong() != d->written) {
        failWith(QStringLiteral("下载 %1 失败：%2")
                     .arg(d->displayName, QStringLiteral("连接提前断开，只收到 %1 / %2 字节")
                                              .arg(d->written)
                                              .arg(promised.toLongLong())));
        return;
    }
    d->part.close();
    // The rename never replaces a file; if another file took the name since
    // the download began, the next free name is used.
    QString target;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString candidate = freeTarget(d->folder, d->localName);
        if (d->part.rename(candidate)) {
            target = candidate;
            break;
        }
        if (!occupied(candidate)) {
            failWith(QStringLiteral("无法写入 %1：%2").arg(candidate, d->part.errorString()));
            return;
        }
    }
    if (target.isEmpty()) {
        failWith(QStringLiteral("无法写入 %1：%2").arg(d->plannedTarget, d->part.errorString()));
        return;
    }
    d->committed = true;
    emit saved(target);
}

void HubTransfers::stop() {
    const bool was = active();
    queue_.clear();
    total_ = 0;
    done_ = 0;
    uploading_ = false;
    // The cancelled replies take their part files with them; they no longer
    // count as moving.
    for (Download* d : std::exchange(downloads_, {})) d->owner = nullptr;
    if (was) emit activeChanged();
    showCurrent();
}
