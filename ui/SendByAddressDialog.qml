// Sending to a typed address, without a friend entry. The address and the
// picked files are kept between openings so a refused send can be corrected.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "sendByAddressDialog"

    property var picked: []
    readonly property bool canSend: addressField.text.trim() !== "" && picked.length > 0

    // Why the last send was refused, under the row the person acted in.
    property string errorText: ""
    property bool sending: false

    function send() {
        if (!canSend)
            return
        errorText = ""
        sending = true
        const sent = Kestro.sendToAddress(addressField.text.trim(), picked, "")
        sending = false
        if (sent)
            close()
    }

    Connections {
        target: Kestro
        enabled: dialog.sending
        function onErrorOccurred(message) { dialog.errorText = message }
    }
    onAboutToShow: errorText = ""

    title: "按地址发送"
    width: 470
    height: 340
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

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.spacingXs
        spacing: Theme.spacingMd

        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: "把文件投递到这个地址。若该地址还不是你的好友，会先进行一次数值比对完成配对（双方屏幕上会显示同一个比对码，核对一致后各自确认），配对成功后自动开始发送。"
            color: Theme.textSecondary
            font.pixelSize: Theme.fontSm
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingSm
            Text {
                textFormat: Text.PlainText
                text: "对方地址"
                color: Theme.textSecondary
                font.pixelSize: Theme.fontSm
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            AppTextField {
                id: addressField
                objectName: "directAddressField"
                Layout.fillWidth: true
                placeholderText: "例如 192.168.1.20:47811"
                font.family: Theme.monoFamily
                Accessible.name: "对方地址"
                onAccepted: dialog.send()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spacingSm
            AppButton {
                objectName: "directPickFiles"
                text: "选择文件…"
                onClicked: filePicker.open()
            }
            Text {
                objectName: "directPickedText"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: dialog.picked.length > 0 ? "已选 %1 个文件".arg(dialog.picked.length) : "未选择文件"
                color: Theme.textMuted
                font.pixelSize: Theme.fontSm
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            AppButton {
                objectName: "directClearPicked"
                text: "清空"
                enabled: dialog.picked.length > 0
                onClicked: dialog.picked = []
            }
            AppButton {
                objectName: "directSendConfirm"
                text: "发送"
                enabled: dialog.canSend
                onClicked: dialog.send()
            }
        }

        ErrorLine {
            objectName: "directError"
            Layout.fillWidth: true
            text: dialog.errorText
        }

        Item { Layout.fillHeight: true }
    }

    footer: DialogButtonBox {
        // Buttons keep their own widths: stretched ones are laid out before
        // they are stretched and overlap on the first frame.
        alignment: Qt.AlignRight
        background: null
        padding: Theme.spacingLg
        topPadding: 0
        AppButton {
            variant: "primary"
            text: "关闭"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    FileDialog {
        id: filePicker
        title: "选择要发送的文件"
        fileMode: FileDialog.OpenFiles
        onAccepted: dialog.picked = selectedFiles.map(url => url.toString())
    }
}
