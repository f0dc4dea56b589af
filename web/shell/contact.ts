// Customer-service contact details shown by the contact card and the settings dialog.

export const supportEmail = 'support@qovra.com'
export const serviceWechatId = 'qovra-kefu'
