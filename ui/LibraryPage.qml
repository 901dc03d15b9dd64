// The team library workspace: the account and the libraries on the left,
// the selected library's files, members and audit log on the right.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

Item {
    id: page
    objectName: "libraryPage"

    // 0 files, 1 members, 2 audit
    property int tab: 0
    readonly property var currentLib: Hub.currentLibrary
    readonly property string libName: page.currentLib && page.currentLib.name ? String(page.currentLib.name) : ""
    readonly property string myRole: Hub.myRole

    readonly property real quotaBytes: page.numberOf("quotaBytes")
    readonly property real usedBytes: page.numberOf("usedBytes")
    readonly property real usedRatio: page.quotaBytes > 0 ? page.usedBytes / page.quotaBytes : 0
    readonly property string usageText: page.sizeLabel(page.usedBytes) + " / "
                                        + (page.quotaBytes > 0 ? page.sizeLabel(page.quotaBytes) : "不限")

    // One tab of the tab bar; a click selects it.
    component TabLabel: Item {
        id: tabItem
        required property int index
        required property string label
        readonly property bool active: page.tab === index
        objectName: "tab" + index
        width: tabText.implicitWidth + Theme.spacingSm
        height: parent.height
        Accessible.role: Accessible.PageTab
        Accessible.name: label
        Text {
            id: tabText
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: tabItem.label
            color: tabItem.active ? Theme.accent : Theme.textSecondary
            font.pixelSize: Theme.fontMd
            font.bold: tabItem.active
        }
        Rectangle {
            visible: tabItem.active
            anchors.bottom: parent.bottom
            width: parent.width
            height: 2
            color: Theme.accent
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: page.tab = tabItem.index
        }
    }

    function roleLabel(role) {
        return role === "admin" ? "管理员" : role === "write" ? "可写" : role === "read" ? "只读" : "—"
    }

    // A number of the current library, 0 when there is none or it lacks the key.
    function numberOf(key) {
        const lib = Hub.currentLibrary
        if (!lib || lib[key] === undefined || lib[key] === null)
            return 0
        const value = Number(lib[key])
        return isFinite(value) ? value : 0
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

    function uploadUrls(urls) {
        const list = []
        for (let i = 0; i < urls.length; ++i)
            list.push(String(urls[i]))
        if (list.length > 0)
            Hub.uploadFiles(list)
    }

    function closeDialogs() {
        accountDialog.close()
        createDialog.close()
        memberDialog.close()
        picker.close()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.bg
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // ---- sidebar ------------------------------------------------------
        Rectangle {
            Layout.preferredWidth: 246
            Layout.fillHeight: true
            color: Theme.surface

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                Rectangle {
                    objectName: "accountCard"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 62
                    color: Theme.panel
                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: Theme.border
                    }
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: Theme.spacingMd
                        anchors.rightMargin: Theme.spacingMd
                        spacing: Theme.spacingSm
                        Rectangle {
                            Layout.preferredWidth: 30
                            Layout.preferredHeight: 30
                            radius: Theme.radiusSm
                            color: Hub.signedIn ? Theme.accent : Theme.surfaceAlt
                            Text {
                                textFormat: Text.PlainText
                                anchors.centerIn: parent
                                text: Hub.signedIn && Hub.kestroNumber.length >= 2 ? Hub.kestroNumber.slice(-2) : "—"
                                color: Hub.signedIn ? Theme.textOnAccent : Theme.textMuted
                                font.family: Theme.monoFamily
                                font.bold: true
                                font.pixelSize: Theme.fontMd
                                Accessible.ignored: true
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                objectName: "accountNumber"
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                elide: Text.ElideRight
                                text: Hub.signedIn ? Hub.kestroNumber : "未登录"
                                color: Hub.signedIn ? Theme.textPrimary : Theme.textMuted
                                font.family: Hub.signedIn ? Theme.monoFamily : Qt.application.font.family
                                font.bold: Hub.signedIn
                                font.pixelSize: Theme.fontMd
                                Accessible.role: Accessible.StaticText
                                Accessible.name: Hub.signedIn ? "岚石号 " + text : text
                            }
                            Text {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                elide: Text.ElideRight
                                text: Hub.signedIn ? "团队知识库" : "登录后可加入团队库"
                                color: Theme.textMuted
                                font.pixelSize: Theme.fontXs
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                        }
                        AppButton {
                            objectName: "accountButton"
                            implicitWidth: 56
                            implicitHeight: 26
                            padding: 0
                            text: Hub.signedIn ? "登出" : "登录"
                            onClicked: Hub.signedIn ? Hub.signOut() : accountDialog.openFor(0)
                        }
                    }
                }

                ListView {
                    id: libraryList
                    objectName: "libraryList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    visible: Hub.signedIn && count > 0
                    clip: true
                    model: Hub.libraryModel
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}
                    delegate: Rectangle {
                        id: libRow
                        required property var entry
                        readonly property bool current: String(entry.id) === Hub.currentLibId
                        objectName: "libraryRow:" + entry.name
                        width: ListView.view.width
                        height: 54
                        color: current ? Theme.itemSelected : rowMouse.containsMouse ? Theme.itemHover : "transparent"
                        Accessible.role: Accessible.ListItem
                        Accessible.name: entry.name + "，" + libMeta.text
                        Rectangle {
                            visible: libRow.current
                            width: 2
                            height: parent.height
                            color: Theme.accent
                        }
                        Column {
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.leftMargin: Theme.spacingMd + 2
                            anchors.rightMargin: Theme.spacingMd
                            spacing: 3
                            Text {
                                textFormat: Text.PlainText
                                width: parent.width
                                elide: Text.ElideRight
                                text: libRow.entry.name
                                color: libRow.current ? Theme.textPrimary : Theme.textSecondary
                                font.bold: libRow.current
                                font.pixelSize: Theme.fontMd
                            }
                            Text {
                                id: libMeta
                                textFormat: Text.PlainText
                                width: parent.width
                                elide: Text.ElideRight
                                text: page.roleLabel(libRow.entry.role) + " · " + (Number(libRow.entry.members) || 0)
                                      + " 人" + " · " + page.sizeLabel(libRow.entry.usedBytes)
                                color: Theme.textMuted
                                font.pixelSize: Theme.fontXs
                            }
                        }
                        Rectangle {
                            anchors.bottom: parent.bottom
                            width: parent.width
                            height: 1
                            color: Theme.hairline
                        }
                        MouseArea {
                            id: rowMouse
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: Hub.selectLibrary(String(libRow.entry.id))
                        }
                    }
                }

                Text {
                    objectName: "noLibrariesText"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    Layout.margins: Theme.spacingLg
                    visible: Hub.signedIn && libraryList.count === 0
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    text: "还没有库。\n建一座，把团队的文件放进去共享。"
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontSm
                    lineHeight: 1.3
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item {
                    Layout.fillHeight: true
                    visible: !libraryList.visible
                }
                AppButton {
                    objectName: "newLibraryButton"
                    Layout.fillWidth: true
                    Layout.margins: Theme.spacingMd
                    visible: Hub.signedIn
                    variant: libraryList.count === 0 ? "primary" : "ghost"
                    text: "新建共享库"
                    onClicked: createDialog.openFresh()
                }
            }
        }
        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: Theme.border
        }

        // ---- content ------------------------------------------------------
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // Signed out
            ColumnLayout {
                objectName: "signedOutState"
                visible: !Hub.signedIn
                anchors.centerIn: parent
                width: Math.min(parent.width - 2 * Theme.spacingXl, 460)
                spacing: Theme.spacingMd
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "共享库需要登录团队服务端"
                    color: Theme.textPrimary
                    font.pixelSize: Theme.fontXl
                    font.bold: true
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    lineHeight: 1.3
                    text: "库里的文件存放在贵单位自己部署的服务器上，全程加密。\n登录后即可加入团队库、上传与取用。"
                    color: Theme.textMuted
                    font.pixelSize: Theme.fontMd
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                AppButton {
                    objectName: "signInButton"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: Theme.spacingSm
                    variant: "primary"
                    text: "登录 / 注册"
                    onClicked: accountDialog.openFor(0)
                }
                Text {
                    objectName: "serverUrlText"
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideMiddle
                    text: Hub.serverUrl
                    color: Theme.textMuted
                    font.family: Theme.monoFamily
                    font.pixelSize: Theme.fontSm
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "服务端 " + text
                }
            }

            // Signed in, nothing selected
            Text {
                objectName: "noSelectionText"
                textFormat: Text.PlainText
                visible: Hub.signedIn && Hub.currentLibId === ""
                anchors.centerIn: parent
                text: "选择左侧的库，或新建一座"
                color: Theme.textMuted
                font.pixelSize: Theme.fontMd
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            // A library selected
            ColumnLayout {
                objectName: "libraryState"
                visible: Hub.signedIn && Hub.currentLibId !== ""
                anchors.fill: parent
                spacing: 0

                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 76
                    color: Theme.surface
                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: Theme.border
                    }
                    ColumnLayout {
                        anchors.fill: parent
                        anchors.leftMargin: Theme.spacingLg
                        anchors.rightMargin: Theme.spacingLg
                        anchors.topMargin: Theme.spacingMd
                        anchors.bottomMargin: Theme.spacingMd
                        spacing: Theme.spacingSm

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: Theme.spacingSm
                            Text {
                                objectName: "libraryTitle"
                                textFormat: Text.PlainText
                                // The whole name where there is room; when the row is
                                // short the name and the id give way, never the buttons.
                                Layout.fillWidth: true
                                // Whole pixels: a width rounded below the text's own
                                // width would elide a name that fits.
                                Layout.preferredWidth: Math.ceil(implicitWidth)
                                Layout.maximumWidth: Math.ceil(implicitWidth)
                                Layout.minimumWidth: Math.min(implicitWidth, 80)
                                elide: Text.ElideRight
                                text: page.libName
                                color: Theme.textPrimary
                                font.pixelSize: Theme.fontXl
                                font.bold: true
                                Accessible.role: Accessible.Heading
                                Accessible.name: text
                            }
                            Rectangle {
                                objectName: "roleChip"
                                Layout.preferredHeight: 20
                                Layout.preferredWidth: roleText.implicitWidth + 2 * Theme.spacingSm
                                radius: Theme.radiusSm
                                color: page.myRole === "admin" ? Theme.accentSoft : Theme.surfaceAlt
                                border.width: page.myRole === "admin" ? 1 : 0
                                border.color: Theme.accentLine
                                Text {
                                    id: roleText
                                    textFormat: Text.PlainText
                                    anchors.centerIn: parent
                                    text: page.roleLabel(page.myRole)
                                    color: page.myRole === "admin" ? Theme.accent : Theme.textSecondary
                                    font.pixelSize: Theme.fontXs
                                    font.bold: true
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: "角色 " + text
                                }
                            }
                            Text {
                                objectName: "libraryIdText"
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                // Whole pixels: a width rounded below the text's own
                                // width would elide a name that fits.
                                Layout.preferredWidth: Math.ceil(implicitWidth)
                                Layout.maximumWidth: Math.ceil(implicitWidth)
                                Layout.minimumWidth: 0
                                visible: page.libName !== ""
                                elide: Text.ElideRight
                                text: Hub.currentLibId
                                color: Theme.textMuted
                                font.family: Theme.monoFamily
                                font.pixelSize: Theme.fontXs
                                Accessible.role: Accessible.StaticText
                                Accessible.name: "库编号 " + text
                            }
                            Item {
                                Layout.fillWidth: true
                            }
                            AppButton {
                                objectName: "refreshButton"
                                Layout.minimumWidth: implicitWidth
                                text: "刷新"
                                onClicked: {
                                    Hub.refreshLibraries()
                                    Hub.refreshFiles()
                                    Hub.refreshMembers()
                                }
                            }
                            AppButton {
                                objectName: "verifyButton"
                                Layout.minimumWidth: implicitWidth
                                text: "一致性自检"
                                onClicked: Hub.verifyLibrary()
                            }
                            AppButton {
                                objectName: "uploadButton"
                                Layout.minimumWidth: implicitWidth
                                variant: "primary"
                                text: "上传文件"
                                enabled: Hub.writable && !Hub.busy
                                onClicked: picker.open()
                            }
                        }

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: Theme.spacingMd
                            Rectangle {
                                id: track
                                objectName: "quotaTrack"
                                Layout.fillWidth: true
                                Layout.preferredHeight: 4
                                radius: 2
                                color: Theme.surfaceAlt
                                Rectangle {
                                    objectName: "quotaFill"
                                    height: parent.height
                                    radius: 2
                                    width: parent.width * (page.quotaBytes > 0 ? Math.min(1, page.usedRatio) : 1)
                                    color: page.usedRatio > 0.9 ? Theme.danger
                                         : page.usedRatio > 0.75 ? Theme.warning : Theme.accent
                                }
                            }
                            Text {
                                objectName: "quotaText"
                                textFormat: Text.PlainText
                                text: page.usageText
                                color: Theme.textSecondary
                                font.family: Theme.monoFamily
                                font.pixelSize: Theme.fontXs
                                Accessible.role: Accessible.StaticText
                                Accessible.name: "已用 " + text
                            }
                        }
                    }
                }

                // Tab bar
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 34
                    color: Theme.panel
                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: Theme.border
                    }
                    Row {
                        anchors.left: parent.left
                        anchors.leftMargin: Theme.spacingLg
                        height: parent.height
                        spacing: Theme.spacingLg
                        TabLabel { index: 0; label: "文件" }
                        TabLabel { index: 1; label: "成员" }
                        TabLabel { index: 2; label: "审计" }
                    }
                }

                StackLayout {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    currentIndex: page.tab

                    // ---- files ----
                    Item {
                        objectName: "filesTab"
                        ColumnLayout {
                            anchors.fill: parent
                            spacing: 0
                            Rectangle {
                                Layout.fillWidth: true
                                Layout.preferredHeight: 30
                                color: Theme.surfaceAlt
                                RowLayout {
                                    anchors.fill: parent
                                    anchors.leftMargin: Theme.spacingLg
                                    anchors.rightMargin: Theme.spacingLg
                                    spacing: Theme.spacingSm
                                    Repeater {
                                        model: [["名称", -1, Text.AlignLeft], ["大小", 90, Text.AlignRight],
                                                ["入库时间", 140, Text.AlignLeft], ["上传者", 130, Text.AlignLeft],
                                                ["", 96, Text.AlignLeft]]
                                        delegate: Text {
                                            textFormat: Text.PlainText
                                            required property var modelData
                                            Layout.fillWidth: modelData[1] < 0
                                            Layout.preferredWidth: modelData[1] < 0 ? -1 : modelData[1]
                                            horizontalAlignment: modelData[2]
                                            text: modelData[0]
                                            color: Theme.textSecondary
                                            font.pixelSize: Theme.fontXs
                                            font.bold: true
                                            Accessible.role: Accessible.ColumnHeader
                                            Accessible.name: text
                                        }
                                    }
                                }
                            }
                            ListView {
                                id: fileList
                                objectName: "fileList"
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                clip: true
                                model: Hub.fileModel
                                boundsBehavior: Flickable.StopAtBounds
                                ScrollBar.vertical: ScrollBar {}
                                delegate: Rectangle {
                                    id: fileRow
                                    required property var entry
                                    objectName: "fileRow:" + entry.name
                                    width: ListView.view.width
                                    height: 42
                                    color: fileHover.hovered ? Theme.itemHover : "transparent"
                                    Accessible.role: Accessible.Row
                                    Accessible.name: entry.name
                                    HoverHandler { id: fileHover }
                                    RowLayout {
                                        anchors.fill: parent
                                        anchors.leftMargin: Theme.spacingLg
                                        anchors.rightMargin: Theme.spacingLg
                                        spacing: Theme.spacingSm
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.fillWidth: true
                                            elide: Text.ElideMiddle
                                            text: fileRow.entry.name
                                            color: Theme.textPrimary
                                            font.pixelSize: Theme.fontMd
                                            Accessible.role: Accessible.Cell
                                            Accessible.name: text
                                        }
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.preferredWidth: 90
                                            horizontalAlignment: Text.AlignRight
                                            text: page.sizeLabel(fileRow.entry.size)
                                            color: Theme.textSecondary
                                            font.family: Theme.monoFamily
                                            font.pixelSize: Theme.fontSm
                                            Accessible.role: Accessible.Cell
                                            Accessible.name: text
                                        }
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.preferredWidth: 140
                                            text: page.timeLabel(fileRow.entry.createdAt)
                                            color: Theme.textSecondary
                                            font.family: Theme.monoFamily
                                            font.pixelSize: Theme.fontSm
                                            Accessible.role: Accessible.Cell
                                            Accessible.name: text
                                        }
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.preferredWidth: 130
                                            elide: Text.ElideRight
                                            text: fileRow.entry.owner !== undefined ? String(fileRow.entry.owner) : ""
                                            color: Theme.textSecondary
                                            font.family: Theme.monoFamily
                                            font.pixelSize: Theme.fontSm
                                            Accessible.role: Accessible.Cell
                                            Accessible.name: text
                                        }
                                        Row {
                                            Layout.preferredWidth: 96
                                            spacing: Theme.spacingXs
                                            AppButton {
                                                objectName: "downloadButton"
                                                variant: "link"
                                                implicitWidth: 44
                                                implicitHeight: 26
                                                padding: 4
                                                text: "下载"
                                                onClicked: Hub.downloadFile(String(fileRow.entry.id), "")
                                            }
                                            AppButton {
                                                objectName: "deleteButton"
                                                variant: "danger"
                                                visible: Hub.writable
                                                implicitWidth: 44
                                                implicitHeight: 26
                                                padding: 4
                                                text: "删除"
                                                onClicked: Hub.deleteFile(String(fileRow.entry.id))
                                            }
                                        }
                                    }
                                    Rectangle {
                                        anchors.bottom: parent.bottom
                                        width: parent.width
                                        height: 1
                                        color: Theme.hairline
                                    }
                                }
                            }
                        }
                        Text {
                            objectName: "filesEmptyText"
                            textFormat: Text.PlainText
                            visible: fileList.count === 0 && !Hub.busy
                            anchors.centerIn: parent
                            width: Math.min(parent.width - 2 * Theme.spacingXl, 420)
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: Hub.writable ? "库还是空的。拖文件进来，或点右上角「上传文件」。"
                                               : "库还是空的。你在本库是只读角色，等管理员上传。"
                            color: Theme.textMuted
                            font.pixelSize: Theme.fontMd
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        // Files dropped here go into this library when the user may write.
                        DropArea {
                            id: fileDrop
                            objectName: "fileDropArea"
                            anchors.fill: parent
                            onEntered: drag => drag.accepted = Hub.writable && drag.hasUrls
                            onDropped: drop => {
                                if (!Hub.writable || !drop.hasUrls)
                                    return
                                page.uploadUrls(drop.urls)
                                drop.acceptProposedAction()
                            }
                        }
                        Rectangle {
                            objectName: "dropOverlay"
                            anchors.fill: parent
                            visible: fileDrop.containsDrag && Hub.writable
                            color: Theme.accentGlow
                            border.color: Theme.accentLine
                            border.width: 2
                        }
                    }

                    // ---- members ----
                    Item {
                        objectName: "membersTab"
                        ColumnLayout {
                            anchors.fill: parent
                            spacing: 0
                            RowLayout {
                                Layout.fillWidth: true
                                Layout.margins: Theme.spacingMd
                                Layout.leftMargin: Theme.spacingLg
                                Layout.rightMargin: Theme.spacingLg
                                spacing: Theme.spacingMd
                                Text {
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    wrapMode: Text.Wrap
                                    text: "成员按岚石号加入，与好友关系互相独立 —— 同一个人可能在多个库里。"
                                    color: Theme.textMuted
                                    font.pixelSize: Theme.fontSm
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                }
                                AppButton {
                                    objectName: "addMemberButton"
                                    visible: Hub.admin
                                    text: "添加成员"
                                    onClicked: memberDialog.open()
                                }
                            }
                            Rectangle {
                                Layout.fillWidth: true
                                Layout.preferredHeight: 1
                                color: Theme.border
                            }
                            ListView {
                                objectName: "memberList"
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                clip: true
                                model: Hub.memberModel
                                boundsBehavior: Flickable.StopAtBounds
                                ScrollBar.vertical: ScrollBar {}
                                delegate: Rectangle {
                                    id: memberRow
                                    required property var entry
                                    readonly property string number: entry.number !== undefined ? String(entry.number) : ""
                                    objectName: "memberRow:" + number
                                    width: ListView.view.width
                                    height: 40
                                    color: "transparent"
                                    Accessible.role: Accessible.Row
                                    Accessible.name: number + " " + page.roleLabel(entry.role)
                                    RowLayout {
                                        anchors.fill: parent
                                        anchors.leftMargin: Theme.spacingLg
                                        anchors.rightMargin: Theme.spacingLg
                                        spacing: Theme.spacingSm
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.preferredWidth: 130
                                            text: memberRow.number
                                            color: Theme.textPrimary
                                            font.family: Theme.monoFamily
                                            font.pixelSize: Theme.fontMd
                                            Accessible.role: Accessible.Cell
                                            Accessible.name: text
                                        }
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.preferredWidth: 90
                                            text: page.roleLabel(memberRow.entry.role)
                                            color: Theme.textSecondary
                                            font.pixelSize: Theme.fontSm
                                            Accessible.role: Accessible.Cell
                                            Accessible.name: text
                                        }
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.preferredWidth: 140
                                            text: page.timeLabel(memberRow.entry.addedAt)
                                            color: Theme.textSecondary
                                            font.family: Theme.monoFamily
                                            font.pixelSize: Theme.fontSm
                                            Accessible.role: Accessible.Cell
                                            Accessible.name: text
                                        }
                                        Item { Layout.fillWidth: true }
                                        Item {
                                            Layout.preferredWidth: 60
                                            Layout.preferredHeight: 26
                                            AppButton {
                                                objectName: "removeButton"
                                                anchors.fill: parent
                                                variant: "danger"
                                                visible: Hub.admin && memberRow.number !== Hub.kestroNumber
                                                padding: 4
                                                text: "移出"
                                                onClicked: Hub.removeMember(memberRow.number)
                                            }
                                        }
                                    }
                                    Rectangle {
                                        anchors.bottom: parent.bottom
                                        width: parent.width
                                        height: 1
                                        color: Theme.hairline
                                    }
                                }
                            }
                        }
                    }

                    // ---- audit ----
                    Item {
                        objectName: "auditTab"
                        ColumnLayout {
                            anchors.fill: parent
                            spacing: 0
                            Text {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                Layout.margins: Theme.spacingMd
                                Layout.leftMargin: Theme.spacingLg
                                Layout.rightMargin: Theme.spacingLg
                                wrapMode: Text.Wrap
                                text: "审计只读、只追加，记录谁在什么时候对哪个对象做了什么。非管理员不显示。"
                                color: Theme.textMuted
                                font.pixelSize: Theme.fontSm
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            Rectangle {
                                Layout.fillWidth: true
                                Layout.preferredHeight: 1
                                color: Theme.border
                            }
                            ListView {
                                id: auditList
                                objectName: "auditList"
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                clip: true
                                model: Hub.auditModel
                                boundsBehavior: Flickable.StopAtBounds
                                ScrollBar.vertical: ScrollBar {}
                                delegate: Rectangle {
                                    id: auditRow
                                    required property var entry
                                    width: ListView.view.width
                                    height: 34
                                    color: "transparent"
                                    Accessible.role: Accessible.Row
                                    Accessible.name: page.timeLabel(entry.ts) + " " + entry.actor + " " + entry.action
                                                     + " " + entry.target
                                    RowLayout {
                                        anchors.fill: parent
                                        anchors.leftMargin: Theme.spacingLg
                                        anchors.rightMargin: Theme.spacingLg
                                        spacing: Theme.spacingSm
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.preferredWidth: 140
                                            text: page.timeLabel(auditRow.entry.ts)
                                            color: Theme.textSecondary
                                            font.family: Theme.monoFamily
                                            font.pixelSize: Theme.fontSm
                                        }
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.preferredWidth: 110
                                            elide: Text.ElideRight
                                            text: auditRow.entry.actor !== undefined ? String(auditRow.entry.actor) : ""
                                            color: Theme.textPrimary
                                            font.family: Theme.monoFamily
                                            font.pixelSize: Theme.fontSm
                                        }
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.preferredWidth: 130
                                            elide: Text.ElideRight
                                            text: auditRow.entry.action !== undefined ? String(auditRow.entry.action) : ""
                                            color: Theme.accent
                                            font.pixelSize: Theme.fontSm
                                        }
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.fillWidth: true
                                            elide: Text.ElideRight
                                            text: auditRow.entry.target !== undefined ? String(auditRow.entry.target) : ""
                                            color: Theme.textSecondary
                                            font.pixelSize: Theme.fontSm
                                        }
                                    }
                                    Rectangle {
                                        anchors.bottom: parent.bottom
                                        width: parent.width
                                        height: 1
                                        color: Theme.hairline
                                    }
                                }
                            }
                        }
                        Text {
                            objectName: "auditEmptyText"
                            textFormat: Text.PlainText
                            visible: auditList.count === 0
                            anchors.centerIn: parent
                            text: Hub.admin ? "暂无审计记录" : "仅管理员可查看审计"
                            color: Theme.textMuted
                            font.pixelSize: Theme.fontMd
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }

                // Long uploads and downloads show how far they are, here as
                // well as in the floating strip.
                Rectangle {
                    objectName: "transferBar"
                    Layout.fillWidth: true
                    Layout.preferredHeight: visible ? 36 : 0
                    visible: Hub.transfers.active
                    color: Theme.panel
                    Rectangle {
                        width: parent.width
                        height: 1
                        color: Theme.border
                    }
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: Theme.spacingLg
                        anchors.rightMargin: Theme.spacingLg
                        spacing: Theme.spacingMd
                        Text {
                            objectName: "transferLabel"
                            textFormat: Text.PlainText
                            Layout.maximumWidth: 320
                            elide: Text.ElideMiddle
                            text: Hub.transfers.label
                            color: Theme.textSecondary
                            font.pixelSize: Theme.fontSm
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.preferredHeight: 4
                            radius: 2
                            color: Theme.surfaceAlt
                            Rectangle {
                                height: parent.height
                                radius: 2
                                width: parent.width * Math.max(0, Hub.transfers.progress)
                                color: Theme.accent
                            }
                        }
                        Text {
                            objectName: "transferPercent"
                            textFormat: Text.PlainText
                            Layout.preferredWidth: 44
                            horizontalAlignment: Text.AlignRight
                            text: Hub.transfers.progress < 0 ? "…" : Math.floor(Hub.transfers.progress * 100) + "%"
                            color: Theme.textSecondary
                            font.family: Theme.monoFamily
                            font.pixelSize: Theme.fontSm
                            Accessible.role: Accessible.ProgressBar
                            Accessible.name: Hub.transfers.label + " " + text
                        }
                    }
                }
            }
        }
    }

    AccountDialog { id: accountDialog }
    CreateLibraryDialog { id: createDialog }

    Dialog {
        id: memberDialog
        objectName: "addMemberDialog"
        title: "添加成员"
        width: 380
        modal: true
        // Escape reaches a dialog only while it holds the focus.
        focus: true
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: Overlay.overlay
        padding: Theme.spacingLg
        topPadding: Theme.spacingMd

        readonly property var roles: ["write", "read", "admin"]

        function submit() {
            const number = memberNumber.text.trim()
            if (number === "")
                return
            Hub.addMember(number, memberDialog.roles[memberRole.currentIndex])
            memberNumber.text = ""
            memberDialog.close()
        }

        onAboutToShow: memberRole.currentIndex = 0
        onOpened: memberNumber.forceActiveFocus()

        background: Rectangle {
            color: Theme.surface
            border.color: Theme.border
            radius: Theme.radiusMd
        }
        header: Label {
            text: memberDialog.title
            padding: Theme.spacingLg
            bottomPadding: 0
            color: Theme.textPrimary
            font.pixelSize: Theme.fontLg
            font.bold: true
            Accessible.role: Accessible.TitleBar
            Accessible.name: text
        }
        footer: Item {
            implicitHeight: memberFooter.implicitHeight + Theme.spacingLg
            RowLayout {
                id: memberFooter
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.rightMargin: Theme.spacingLg
                spacing: Theme.spacingSm
                AppButton {
                    objectName: "memberCancel"
                    text: "取消"
                    onClicked: memberDialog.close()
                }
                AppButton {
                    objectName: "memberConfirm"
                    variant: "primary"
                    text: "加入"
                    onClicked: memberDialog.submit()
                }
            }
        }

        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: Theme.spacingSm
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "输入对方的 8 位岚石号。对方无需确认即可加入，成员变更会写入审计。"
                color: Theme.textMuted
                font.pixelSize: Theme.fontSm
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            AppTextField {
                id: memberNumber
                objectName: "memberNumberField"
                Layout.fillWidth: true
                placeholderText: "岚石号，如 10234567"
                font.family: Theme.monoFamily
                onAccepted: memberDialog.submit()
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingSm
                Text {
                    textFormat: Text.PlainText
                    text: "角色"
                    color: Theme.textSecondary
                    font.pixelSize: Theme.fontSm
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ComboBox {
                    id: memberRole
                    objectName: "memberRoleBox"
                    Layout.fillWidth: true
                    implicitHeight: 32
                    model: ["可写", "只读", "管理员"]
                    font.pixelSize: Theme.fontSm
                    Accessible.name: "角色"
                    contentItem: Text {
                        textFormat: Text.PlainText
                        leftPadding: Theme.spacingSm + 2
                        verticalAlignment: Text.AlignVCenter
                        text: memberRole.displayText
                        color: Theme.textPrimary
                        font: memberRole.font
                    }
                    background: Rectangle {
                        radius: Theme.radiusSm
                        color: Theme.surface
                        border.width: 1
                        border.color: memberRole.activeFocus || memberRole.popup.visible ? Theme.accent : Theme.border
                    }
                    delegate: ItemDelegate {
                        required property string modelData
                        required property int index
                        width: memberRole.width
                        highlighted: memberRole.highlightedIndex === index
                        contentItem: Text {
                            textFormat: Text.PlainText
                            text: modelData
                            color: Theme.textPrimary
                            font: memberRole.font
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            color: highlighted ? Theme.itemSelected : Theme.surface
                        }
                    }
                    popup.background: Rectangle {
                        color: Theme.surface
                        border.color: Theme.border
                        radius: Theme.radiusSm
                    }
                }
            }
        }
    }

    FileDialog {
        id: picker
        title: "选择要入库的文件"
        fileMode: FileDialog.OpenFiles
        onAccepted: page.uploadUrls(picker.selectedFiles)
    }
}
