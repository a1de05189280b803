import QtQuick
import Kalo.App

// The service in Telegram: round links to the bot, the users' chat and the
// news channel, 18 px apart, the row as wide as they are.
Row {
    id: root
    required property TelegramButtonsModel model
    spacing: 18

    RoundLink {
        objectName: "telegramBot"
        label: root.model.botLabel
        tooltip: root.model.botTooltip
        onClicked: root.model.go(TelegramButtonsModel.Bot)
        symbol: Component {
            RobotIcon {
                color: Theme.onPrimary
            }
        }
    }
    RoundLink {
        objectName: "telegramChat"
        label: root.model.chatLabel
        tooltip: root.model.chatTooltip
        onClicked: root.model.go(TelegramButtonsModel.Chat)
        symbol: Component {
            IconGlyph {
                glyph: "\uf086"  // comments
            }
        }
    }
    RoundLink {
        objectName: "telegramChannel"
        label: root.model.channelLabel
        tooltip: root.model.channelTooltip
        onClicked: root.model.go(TelegramButtonsModel.Channel)
        symbol: Component {
            IconGlyph {
                glyph: "\uf0a1"  // bullhorn
            }
        }
    }
}
