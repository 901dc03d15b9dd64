// A device that has already compared codes with us asks to become a
// friend; the person only decides whether to accept it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "friendRequestDialog"

    property var request: null

    function openFor(r) {
        request = r
        open()
    }

    readonly property string requestName: request && request.name ? String(request.name) : "未命名设备"
    readonly property string requestId: request && request.device_id ? String(request.device_id) : ""

    title: "好友申请"
    width: 420
    height: 340
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    padding: Theme.spacingLg
    topPadding: Theme.spacingMd

    onAccepted: Kestro.answerFriendRequest(true, dialog.requestId)
    onRejected: Kestro.answerFriendRequest(false, dialog.requestId)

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
            objectName: "requestReject"
            text: "拒绝"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        AppButton {
            objectName: "requestAccept"
            variant: "primary"
            text: "同意"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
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
                Layout.alignment: Qt.AlignTop
                size: 44
                name: dialog.request && dialog.request.name ? String(dialog.request.name) : ""
                seed: dialog.requestId
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "requestName"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: dialog.requestName
                    elide: Text.ElideRight
                    color: Theme.textPrimary
                    font.pixelSize: Theme.fontLg
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: dialog.request && dialog.request.fingerprint ? "设备 %1".arg(dialog.request.fingerprint) : ""
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontXs
                    font.family: Theme.monoFamily
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "requestAddress"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: dialog.request && dialog.request.addr ? String(dialog.request.addr) : ""
                    elide: Text.ElideRight
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontXs
                    font.family: Theme.monoFamily
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "请求添加你为好友。双方的比对数字已核对一致，说明这次连接没有第三方介入。同意后，对方即可给你发消息与文件。"
            color: Theme.textSecondary
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item { Layout.fillHeight: true }
    }
}
