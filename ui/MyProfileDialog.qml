// The own profile: the display name others see when they add us, the
// device fingerprint, the receive address and the data root.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "myProfileDialog"

    property string draftName: ""

    readonly property var me: Kestro.self || ({})
    readonly property string currentName: me.name ? String(me.name) : ""
    readonly property string ownAddress: me.addr ? String(me.addr) : ""
    readonly property bool canSave: draftName.trim() !== "" && draftName.trim() !== currentName

    // Why the last save was refused (a name too long, a file that cannot be
    // written), beside the field the person typed into.
    property string errorText: ""

    function save() {
        if (!canSave)
            return
        errorText = ""
        saving = true
        Kestro.setDisplayName(draftName.trim())
        saving = false
    }
    property bool saving: false
    Connections {
        target: Kestro
        enabled: dialog.saving
        function onErrorOccurred(message) { dialog.errorText = message }
    }

    title: "我的资料"
    width: 470
    height: 520
    modal: true
    // Escape reaches a dialog only while it holds the focus.
    focus: true
    anchors.centerIn: Overlay.overlay
    padding: Theme.spacingLg
    topPadding: Theme.spacingMd

    onAboutToShow: {
        draftName = currentName
        nameField.text = draftName
        errorText = ""
    }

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
        AppButton {
            objectName: "myProfileClose"
            variant: "primary"
            text: "关闭"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }

    TextCopier { id: copier }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.spacingXs
        spacing: Theme.spacingMd

        SectionPanel {
            Layout.fillWidth: true
            title: "显示名"
            fill: Theme.surfaceAlt

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: Theme.spacingSm

                RowLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingSm
                    AppTextField {
                        id: nameField
                        objectName: "displayNameField"
                        Layout.fillWidth: true
                        placeholderText: "本机显示名"
                        Accessible.name: "本机显示名"
                        onTextChanged: dialog.draftName = text
                        onAccepted: dialog.save()
                    }
                    AppButton {
                        objectName: "saveName"
                        text: "保存"
                        enabled: dialog.canSave
                        onClicked: dialog.save()
                    }
                }
                ErrorLine {
                    objectName: "nameError"
                    Layout.fillWidth: true
                    text: dialog.errorText
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "对方在添加你为好友时会看到这个名字。它不是账号，不注册也能收发文件。"
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontXs
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        SectionPanel {
            Layout.fillWidth: true
            title: "本机标识"
            fill: Theme.surfaceAlt

            GridLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                columns: 3
                rowSpacing: Theme.spacingSm
                columnSpacing: Theme.spacingSm

                Text {
                    textFormat: Text.PlainText
                    text: "设备指纹"
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontSm
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "ownFingerprint"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: dialog.me.fingerprint ? String(dialog.me.fingerprint) : ""
                    elide: Text.ElideRight
                    color: Theme.textPrimary
                    font.pixelSize: Theme.fontMd
                    font.family: Theme.monoFamily
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "设备指纹 " + text
                }
                AppButton {
                    objectName: "copyFingerprint"
                    flat: true
                    text: "复制"
                    enabled: dialog.me.fingerprint ? true : false
                    onClicked: copier.copyText(String(dialog.me.fingerprint))
                }

                Text {
                    textFormat: Text.PlainText
                    text: "我的地址"
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontSm
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "ownAddress"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: dialog.ownAddress !== "" ? dialog.ownAddress : "未监听"
                    elide: Text.ElideRight
                    color: Theme.textPrimary
                    font.pixelSize: Theme.fontSm
                    font.family: Theme.monoFamily
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "我的地址 " + text
                }
                AppButton {
                    objectName: "copyAddress"
                    flat: true
                    text: "复制"
                    enabled: dialog.ownAddress !== ""
                    onClicked: copier.copyText(dialog.ownAddress)
                }

                Text {
                    textFormat: Text.PlainText
                    text: "数据目录"
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontSm
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "ownDataRoot"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    Layout.columnSpan: 2
                    text: Kestro.dataRoot
                    elide: Text.ElideMiddle
                    color: Theme.textPrimary
                    font.pixelSize: Theme.fontXs
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "数据目录 " + text
                }
            }
        }

        Item { Layout.fillHeight: true }
    }
}
