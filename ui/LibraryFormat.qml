// How the library page writes a member's role, a size in bytes and a time stamp.
pragma Singleton
import QtQuick

QtObject {
    function roleLabel(role) {
        return role === "admin" ? "管理员" : role === "write" ? "可写" : role === "read" ? "只读" : "—"
    }

    function sizeLabel(bytes) {
        const n = Number(bytes) || 0
        if (n < 1024)
            return n + " B"
        if (n < 1048576)
            return (n / 1024).toFixed(1) + " KB"
        if (n < 1073741824)
            return (n / 1048576).toFixed(1) + " MB"
        return (n / 1073741824).toFixed(2) + " GB"
    }

    function timeLabel(ms) {
        const n = Number(ms) || 0
        return n === 0 ? "" : Qt.formatDateTime(new Date(n), "yyyy-MM-dd HH:mm")
    }
}
