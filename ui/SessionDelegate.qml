// One row of the conversation list: avatar, name, time of the last entry,
// a one-line summary and the unread badge.
import QtQuick
import QtQuick.Controls

Item {
    id: row

    required property var modelData
    signal activated()

    readonly property string deviceId: modelData && modelData.device_id ? String(modelData.device_id) : ""
    readonly property string displayName: modelData && modelData.name ? String(modelData.name) : "未命名设备"
    readonly property var last: modelData ? modelData.last : undefined
    readonly property real lastTs: last && last.ts ? Number(last.ts) : 0
    readonly property int unread: modelData && modelData.unread ? Number(modelData.unread) : 0
    readonly property bool current: ListView.isCurrentItem
    readonly property string summary: {
        const text = last && last.text !== undefined && last.text !== null ? String(last.text) : ""
        if (text === "")
            return modelData && modelData.addr ? String(modelData.addr) : "尚无消息"
        return last.kind === "file" ? "[文件] %1".arg(text) : text
    }
    readonly property string timeText: {
        if (lastTs <= 0)
            return ""
        const when = new Date(lastTs)
        const now = new Date()
        if (when.toDateString() === now.toDateString())
            return Qt.formatDateTime(when, "hh:mm")
        if (when.getFullYear() === now.getFullYear())
            return Qt.formatDateTime(when, "MM-dd")
        return Qt.formatDateTime(when, "yyyy-MM-dd")
    }

    objectName: "session_" + deviceId
    width: ListView.view ? ListView.view.width : implicitWidth
    implicitWidth: 236
    height: 58

    Accessible.role: Accessible.ListItem
    Accessible.name: displayName + "，" + summary + (unread > 0 ? "，未读 " + badgeText.text : "")
    Accessible.selected: current
    Accessible.onPressAction: row.activated()

    Rectangle {
        anchors.fill: parent
        color: row.current ? Theme.itemSelected : (pointer.containsMouse ? Theme.itemHover : "transparent")
    }

    // Where the keys act while the list holds the focus.
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: Theme.accentLine
        visible: row.current && row.ListView.view !== null && row.ListView.view.activeFocus
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        onClicked: row.activated()
    }

    Avatar {
        id: avatar
        x: Theme.spacingMd
        anchors.verticalCenter: parent.verticalCenter
        size: 38
        name: row.displayName
        seed: row.deviceId
    }

    Text {
        id: nameText
        objectName: "sessionName"
        textFormat: Text.PlainText
        anchors.left: avatar.right
        anchors.leftMargin: Theme.spacingSm
        anchors.right: parent.right
        // Stops before the time, whatever its width ("2020-09-13" is wider
        // than "09:13" and must not run into the name).
        anchors.rightMargin: Theme.spacingMd + (timeLabel.text !== "" ? timeLabel.width + Theme.spacingSm : 0)
        y: Theme.spacingSm + 2
        text: row.displayName
        color: Theme.textPrimary
        font.pixelSize: Theme.fontMd
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        id: timeLabel
        objectName: "sessionTime"
        textFormat: Text.PlainText
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingMd
        anchors.baseline: nameText.baseline
        width: Math.max(54, implicitWidth)
        horizontalAlignment: Text.AlignRight
        text: row.timeText
        color: Theme.textMuted
        font.pixelSize: Theme.fontXs
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        objectName: "sessionSummary"
        textFormat: Text.PlainText
        anchors.left: nameText.left
        anchors.right: parent.right
        anchors.rightMargin: badge.visible ? 40 : Theme.spacingMd
        anchors.top: nameText.bottom
        anchors.topMargin: 3
        text: row.summary
        color: Theme.textSecondary
        font.pixelSize: Theme.fontSm
        elide: Text.ElideRight
        maximumLineCount: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Rectangle {
        id: badge
        objectName: "unreadBadge"
        visible: row.unread > 0
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingMd
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingSm
        height: 18
        width: Math.max(18, badgeText.implicitWidth + 10)
        radius: 9
        color: Theme.danger

        Text {
            id: badgeText
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: row.unread > 99 ? "99+" : String(row.unread)
            color: Theme.textOnDanger
            font.pixelSize: Theme.fontXs
            font.bold: true
            Accessible.role: Accessible.StaticText
            Accessible.name: "未读 " + text
        }
    }
}
