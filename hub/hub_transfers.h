// HubTransfers: the library client's uploads and downloads. Uploads form one
// run whose files go strictly one after another; downloads run side by side
// and stream into a part file that lands under a free name only when every
// promised byte arrived.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class HubRequests;
class QNetworkReply;

class HubTransfers : public QObject {
    Q_OBJECT
    // Something is moving.
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    // What is moving, for a progress line: "上传 a.pdf（1/3）" or "下载 a.pdf".
    Q_PROPERTY(QString label READ label NOTIFY progressChanged)
    // The share of that transfer done, 0 to 1; -1 when its size is unknown.
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
public:
    explicit HubTransfers(HubRequests* requests, QObject* parent = nullptr);
    ~HubTransfers() override;

    bool active() const { return uploading() || !downloads_.isEmpty(); }
    bool uploading() const { return uploading_; }
    QString label() const { return label_; }
    double progress() const { return progress_; }

    // Adds files (absolute paths of regular files) to the upload run of
    // library `libId`, starting the run when none is going. Files given
    // while a run goes join its end; the run counts them all.
    void upload(const QString& libId, const QStringList& paths);
    // Starts one download of `fileId` into `folder` (which exists).
    void download(const QString& libId, const QString& fileId, const QString& displayName,
                  const QString& folder);
    // The session ended: the run and every download are dropped without a
    // word (the request layer already cancelled their calls).
    void stop();

signals:
    void activeChanged();
    void progressChanged();
    void status(const QString& text);
    void notice(const QString& text);
    void failure(const QString& text);
    // The run ended; its last file went into `libId`.
    void uploadsFinished(const QString& libId);
    void saved(const QString& path);

private:
    struct Queued {
        QString libId;
        QString path;
    };
    struct Download;

    void uploadNext();
    void endRun();
    void finishDownload(Download* d, QNetworkReply* reply);
    void setProgress(const QString& label, double progress);
    void showCurrent();

    HubRequests* requests_;
    QList<Queued> queue_;
    QString runLibId_;
    int total_ = 0;
    int done_ = 0;
    bool uploading_ = false;
    QString uploadLabel_;
    double uploadProgress_ = 0;
    QList<Download*> downloads_;
    QString label_;
    double progress_ = 0;
};
