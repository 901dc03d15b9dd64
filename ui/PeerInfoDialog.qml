// A friend's profile, following the friend list while it is open, with the
// way to remove the friend.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "peerInfoDialog"

    property string deviceId: ""
    readonly property var peer: {
        const friends = Kestro.friends || []
        for (let i = 0; i < friends.length; ++i) {
            if (friends[i].device_id === deviceId)
                return friends[i]
        }
        return null
    }
    signal removeRequested(string deviceId)

    function openFor(id) {
        deviceId = id
        open()
    }

    readonly property string pairedText: {
        const ms = peer && peer.paired_ms ? Number(peer.paired_ms) : 0
        return ms > 0 ? Qt.formatDateTime(new Date(ms), "yyyy-MM-dd HH:mm") : ""
    }

    title: "好友资料"
    width: 420
    height: 400
    modal: true
    // Escape reaches a dialog only while it holds the focus.
    focus: true
    anchors.centerIn: Overlay.overlay
    padding: Theme.spacingLg
    topPadding: Theme.spacingMd

    background: Rectangle {
        color: Theme.surface
        border.color: Theme.border
        radius: Theme.radiusMd
    }
    header: Label {
        text: dialog.title
        padding: Theme.spacingLg
        bottomPadding: 0
        color: Theme.textPrimary
        font.pixelSize: Theme.fontLg
        font.bold: true
        Accessible.role: Accessible.TitleBar
        Accessible.name: text
    }
    footer: DialogButtonBox {
        // Buttons keep their own widths: stretched ones are laid out before
        // they are stretched and end up overlapping.
        alignment: Qt.AlignRight
        background: null
        padding: Theme.spacingLg
        topPadding: 0
        spacing: Theme.spacingSm
        AppButton {
            objectName: "peerRemove"
            variant: "danger"
            text: "删除好友"
            DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
            onClicked: dialog.removeRequested(dialog.deviceId)
        }
        AppButton {
            objectName: "peerClose"
            variant: "primary"
            text: "关闭"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.spacingXs
        spacing: Theme.spacingMd

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingMd

            Avatar {
                size: 56
                name: dialog.peer && dialog.peer.name ? String(dialog.peer.name) : ""
                seed: dialog.deviceId
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "peerName"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: dialog.peer && dialog.peer.name ? String(dialog.peer.name) : "未命名设备"
                    elide: Text.ElideRight
                    color: Theme.textPrimary
                    font.pixelSize: Theme.fontXl
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "peerFingerprint"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: dialog.peer && dialog.peer.fingerprint ? String(dialog.peer.fingerprint) : ""
                    color: Theme.textSecondary
                    font.pixelSize: Theme.fontMd
                    font.family: Theme.monoFamily
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "设备指纹 " + text
                }
            }
        }

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: Theme.spacingMd
            rowSpacing: Theme.spacingXs

            Text {
                textFormat: Text.PlainText
                text: "地址"
                color: Theme.textMuted
                font.pixelSize: Theme.fontSm
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "peerAddress"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: dialog.peer && dialog.peer.addr ? String(dialog.peer.addr) : "未知"
                elide: Text.ElideRight
                color: Theme.textPrimary
                font.pixelSize: Theme.fontSm
                font.family: Theme.monoFamily
                Accessible.role: Accessible.StaticText
                Accessible.name: "地址 " + text
            }
            Text {
                textFormat: Text.PlainText
                text: "成为好友"
                color: Theme.textMuted
                font.pixelSize: Theme.fontSm
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "peerPaired"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: dialog.pairedText
                color: Theme.textPrimary
                font.pixelSize: Theme.fontSm
                Accessible.role: Accessible.StaticText
                Accessible.name: "成为好友 " + text
            }
            Text {
                textFormat: Text.PlainText
                text: "设备标识"
                color: Theme.textMuted
                font.pixelSize: Theme.fontSm
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "peerDeviceId"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: dialog.deviceId
                elide: Text.ElideMiddle
                color: Theme.textPrimary
                font.pixelSize: Theme.fontXs
                font.family: Theme.monoFamily
                Accessible.role: Accessible.StaticText
                Accessible.name: "设备标识 " + text
            }
        }

        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "删除后双方都需要重新添加；本机保存的会话记录会一并清除。"
            color: Theme.textMuted
            font.pixelSize: Theme.fontXs
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item { Layout.fillHeight: true }
    }
}
