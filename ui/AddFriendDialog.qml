// Adding a friend: the own address to hand out, the devices the LAN scan
// finds while the dialog is open, and a typed address.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "addFriendDialog"

    signal friendChosen(string address)

    readonly property string ownAddress: Kestro.self && Kestro.self.addr ? String(Kestro.self.addr) : ""

    function isFriend(deviceId) {
        const friends = Kestro.friends || []
        for (let i = 0; i < friends.length; ++i) {
            if (friends[i].device_id === deviceId)
                return true
        }
        return false
    }

    // Why the last address was refused, shown in the dialog, which stays open
    // so the address can be corrected.
    property string errorText: ""
    property bool adding: false

    function choose(address) {
        errorText = ""
        adding = true
        const started = Kestro.addFriend(address)
        adding = false
        if (!started)
            return
        dialog.friendChosen(address)
        dialog.close()
    }

    Connections {
        target: Kestro
        enabled: dialog.adding
        function onErrorOccurred(message) { dialog.errorText = message }
    }

    title: "添加好友"
    width: 500
    // The list of nearby devices takes what the window leaves: at the
    // window's minimum height the dialog still ends on screen.
    height: Math.min(560, Overlay.overlay ? Overlay.overlay.height - 2 * Theme.spacingSm : 560)
    modal: true
    // Escape reaches a dialog only while it holds the focus.
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    padding: Theme.spacingLg
    topPadding: Theme.spacingMd

    // The scan runs exactly while the dialog is open, whichever way it closes.
    onAboutToShow: {
        manualField.clear()
        errorText = ""
        Kestro.startScan()
    }
    onClosed: Kestro.stopScan()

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
            objectName: "addFriendClose"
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
            title: "我的地址"
            fill: Theme.surfaceAlt

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: Theme.spacingSm

                RowLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingSm
                    AppTextField {
                        objectName: "ownAddressField"
                        Layout.fillWidth: true
                        readOnly: true
                        text: dialog.ownAddress !== "" ? dialog.ownAddress : "未就绪"
                        font.family: Theme.monoFamily
                        font.pixelSize: Theme.fontMd
                        Accessible.name: "我的地址"
                    }
                    AppButton {
                        objectName: "copyOwnAddress"
                        text: "复制"
                        enabled: dialog.ownAddress !== ""
                        onClicked: copier.copyText(dialog.ownAddress)
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "把上面的地址给对方，对方在「手动输入地址」里填入即可申请加你为好友。"
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontXs
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        SectionPanel {
            Layout.fillWidth: true
            Layout.fillHeight: true
            title: "附近的设备"
            fill: Theme.surfaceAlt

            ColumnLayout {
                anchors.fill: parent
                spacing: Theme.spacingSm

                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true

                    ListView {
                        id: found
                        objectName: "foundDevices"
                        anchors.fill: parent
                        clip: true
                        spacing: 2
                        model: Kestro.peers
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar {}
                        Accessible.role: Accessible.List
                        Accessible.name: "附近的设备"

                        delegate: Rectangle {
                            id: device
                            required property var modelData
                            readonly property string deviceId: modelData.device_id ? String(modelData.device_id) : ""
                            readonly property string addr: modelData.addr ? String(modelData.addr) : ""
                            readonly property bool known: dialog.isFriend(deviceId)
                            objectName: "found_" + deviceId
                            width: ListView.view.width
                            height: 46
                            radius: Theme.radiusSm
                            color: rowHover.hovered ? Theme.itemHover : "transparent"
                            Accessible.role: Accessible.ListItem
                            Accessible.name: deviceName.text + " " + addr

                            HoverHandler {
                                id: rowHover
                            }

                            Avatar {
                                id: deviceAvatar
                                anchors.left: parent.left
                                anchors.leftMargin: Theme.spacingSm
                                anchors.verticalCenter: parent.verticalCenter
                                size: 32
                                name: device.modelData.name || ""
                                seed: device.deviceId
                            }
                            Column {
                                anchors.left: deviceAvatar.right
                                anchors.leftMargin: Theme.spacingSm
                                anchors.right: addDevice.left
                                anchors.rightMargin: Theme.spacingSm
                                anchors.verticalCenter: parent.verticalCenter
                                Text {
                                    id: deviceName
                                    objectName: "foundName"
                                    textFormat: Text.PlainText
                                    width: parent.width
                                    text: (device.modelData.name ? String(device.modelData.name) : "未命名设备")
                                          + (device.known ? "（已是好友）" : "")
                                    elide: Text.ElideRight
                                    color: Theme.textPrimary
                                    font.pixelSize: Theme.fontMd
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    width: parent.width
                                    text: device.addr
                                    elide: Text.ElideRight
                                    color: Theme.textMuted
                                    font.pixelSize: Theme.fontXs
                                    font.family: Theme.monoFamily
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                }
                            }
                            AppButton {
                                id: addDevice
                                objectName: "foundAdd"
                                anchors.right: parent.right
                                anchors.rightMargin: Theme.spacingSm
                                anchors.verticalCenter: parent.verticalCenter
                                width: 60
                                implicitWidth: 60
                                text: "添加"
                                enabled: !device.known && device.addr !== ""
                                onClicked: dialog.choose(device.addr)
                            }
                        }
                    }

                    Text {
                        objectName: "foundEmpty"
                        textFormat: Text.PlainText
                        visible: found.count === 0
                        anchors.centerIn: parent
                        width: parent.width - 2 * Theme.spacingMd
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: Kestro.scanning ? "正在搜索…"
                                              : "没有搜到设备。\n若当前网络屏蔽了组播，请用下面的手动地址添加。"
                        color: Theme.textMuted
                        font.pixelSize: Theme.fontXs
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingSm
                    Text {
                        objectName: "scanState"
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: Kestro.scanning ? "搜索中…" : "已停止搜索"
                        color: Theme.textMuted
                        font.pixelSize: Theme.fontXs
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    AppButton {
                        objectName: "scanToggle"
                        text: Kestro.scanning ? "停止" : "重新搜索"
                        onClicked: Kestro.scanning ? Kestro.stopScan() : Kestro.startScan()
                    }
                }
            }
        }

        SectionPanel {
            Layout.fillWidth: true
            title: "手动输入地址"
            fill: Theme.surfaceAlt

            RowLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: Theme.spacingSm
                AppTextField {
                    id: manualField
                    objectName: "manualAddress"
                    Layout.fillWidth: true
                    placeholderText: "例如 192.168.1.20:47811"
                    font.family: Theme.monoFamily
                    Accessible.name: "对方地址"
                    onAccepted: {
                        if (manualAdd.enabled)
                            dialog.choose(text.trim())
                    }
                }
                AppButton {
                    id: manualAdd
                    objectName: "manualAdd"
                    text: "添加"
                    enabled: manualField.text.trim() !== ""
                    onClicked: dialog.choose(manualField.text.trim())
                }
            }
        }

        ErrorLine {
            objectName: "addFriendError"
            Layout.fillWidth: true
            text: dialog.errorText
        }

        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "添加时需要两端比对同一组数字（数值比对），用来确认中间没有第三方截获。"
            color: Theme.textMuted
            font.pixelSize: Theme.fontXs
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
