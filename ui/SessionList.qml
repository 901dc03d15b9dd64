// The friend list of the conversation page: search, add button, the
// conversations ordered by their last entry, and the own identity below.
import QtQuick
import QtQuick.Controls

Item {
    id: sessions

    property string activePeer: ""
    signal addFriendRequested()
    signal myProfileRequested()
    signal sessionActivated(string deviceId)

    readonly property string query: search.text.trim().toLowerCase()

    // Newest conversation first; friends without messages (time 0) last,
    // ties in the locale's name order.
    readonly property var entries: {
        const q = query
        const all = Kestro.friends || []
        const kept = []
        for (let i = 0; i < all.length; ++i) {
            const f = all[i]
            if (q === "" || String(f.name || "").toLowerCase().indexOf(q) >= 0
                    || String(f.device_id || "").indexOf(q) >= 0
                    || String(f.fingerprint || "").indexOf(q) >= 0)
                kept.push(f)
        }
        const ts = f => (f.last && f.last.ts) ? Number(f.last.ts) : 0
        kept.sort((a, b) => {
            const d = ts(b) - ts(a)
            return d !== 0 ? d : String(a.name || "").localeCompare(String(b.name || ""))
        })
        return kept
    }

    function syncCurrent() {
        let index = -1
        for (let i = 0; i < entries.length; ++i) {
            if (entries[i].device_id === activePeer) {
                index = i
                break
            }
        }
        list.currentIndex = index
    }

    onActivePeerChanged: syncCurrent()
    Component.onCompleted: syncCurrent()

    // -- header: search and add --
    Item {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 42

        AppTextField {
            id: search
            objectName: "sessionSearch"
            anchors.left: parent.left
            anchors.leftMargin: Theme.spacingSm
            anchors.right: addButton.left
            anchors.rightMargin: Theme.spacingXs
            anchors.verticalCenter: parent.verticalCenter
            placeholderText: "搜索会话或联系人"
            Accessible.name: "搜索会话或联系人"
        }

        AppButton {
            id: addButton
            objectName: "sessionAddButton"
            anchors.right: parent.right
            anchors.rightMargin: Theme.spacingSm
            anchors.verticalCenter: parent.verticalCenter
            width: 34
            implicitWidth: 34
            text: ""
            ToolTip.visible: hovered
            ToolTip.text: "添加好友"
            Accessible.name: "添加好友"
            onClicked: sessions.addFriendRequested()

            Rectangle {
                anchors.centerIn: parent
                width: 13
                height: 1
                color: addButton.faceColor
            }
            Rectangle {
                anchors.centerIn: parent
                width: 1
                height: 13
                color: addButton.faceColor
            }
        }

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.border
        }
    }

    // -- the conversations --
    ListView {
        id: list
        objectName: "sessionListView"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: footer.top
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: sessions.entries
        // A new model resets the current row; put it back on the open conversation.
        onModelChanged: sessions.syncCurrent()
        keyNavigationEnabled: false
        highlightFollowsCurrentItem: false
        // Up and Down open the previous and the next conversation; the row
        // follows the open conversation, so the keys act through it.
        activeFocusOnTab: true
        function step(by) {
            const next = Math.max(0, Math.min(sessions.entries.length - 1, currentIndex + by))
            if (next === currentIndex || sessions.entries.length === 0)
                return
            positionViewAtIndex(next, ListView.Contain)
            sessions.sessionActivated(String(sessions.entries[next].device_id))
        }
        Keys.onUpPressed: step(-1)
        Keys.onDownPressed: step(1)
        ScrollBar.vertical: ScrollBar {}
        Accessible.role: Accessible.List
        Accessible.name: "会话列表"

        delegate: SessionDelegate {
            onActivated: {
                list.forceActiveFocus()
                sessions.sessionActivated(deviceId)
            }
        }
    }

    Column {
        objectName: "sessionEmpty"
        visible: sessions.entries.length === 0
        anchors.verticalCenter: list.verticalCenter
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: Theme.spacingLg
        anchors.rightMargin: Theme.spacingLg
        spacing: Theme.spacingMd

        Text {
            objectName: "sessionEmptyText"
            textFormat: Text.PlainText
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: sessions.query !== "" ? "没有匹配的联系人"
                                        : "还没有联系人。\n添加局域网内的设备后，即可像聊天一样收发文件。"
            color: Theme.textMuted
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        AppButton {
            objectName: "sessionEmptyAdd"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: sessions.query === ""
            text: "添加好友"
            onClicked: sessions.addFriendRequested()
        }
    }

    // -- footer: who I am --
    Item {
        id: footer
        objectName: "sessionFooter"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 48

        readonly property var me: Kestro.self || ({})
        Accessible.role: Accessible.Button
        Accessible.name: "我的资料：" + ownName.text
        Accessible.onPressAction: sessions.myProfileRequested()

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 1
            color: Theme.border
        }

        Avatar {
            id: ownAvatar
            anchors.left: parent.left
            anchors.leftMargin: Theme.spacingMd
            anchors.verticalCenter: parent.verticalCenter
            size: 30
            name: footer.me.name || ""
            seed: footer.me.device_id || ""
        }

        Column {
            anchors.left: ownAvatar.right
            anchors.leftMargin: Theme.spacingSm
            anchors.right: parent.right
            anchors.rightMargin: Theme.spacingMd
            anchors.verticalCenter: parent.verticalCenter

            Text {
                id: ownName
                objectName: "ownName"
                textFormat: Text.PlainText
                width: parent.width
                text: footer.me.name ? String(footer.me.name) : "本机"
                color: Theme.textPrimary
                font.pixelSize: Theme.fontSm
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                text: footer.me.fingerprint ? String(footer.me.fingerprint) : ""
                color: Theme.textMuted
                font.pixelSize: Theme.fontXs
                font.family: Theme.monoFamily
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: "设备指纹 " + text
            }
        }

        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: sessions.myProfileRequested()
        }
    }
}
